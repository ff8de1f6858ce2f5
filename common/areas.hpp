// Where the data of a run lives: the input's bytes and the room for the
// output. A large regular input is mapped instead of read into memory, and a
// large regular output lends its own pages, so the library reads the file
// and writes the result where it ends up, with no copy and no fresh memory.
// Anything else (small files, streams, devices, any failure to map) takes
// memory areas, read and written with one read and one write. Both kinds
// offer the same interface, so the programs ask only for "the input's bytes"
// and "an output area of this size".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "files.hpp"

namespace brikk {

// Files smaller than this are read and written through memory areas: for
// them a mapping costs more than the copy it saves.
inline constexpr std::size_t kDefaultMappingThreshold = std::size_t{4} << 20;

// Tests and fuzzers lower the threshold to drive the mapped paths with small
// files; 0 maps every file that can be mapped.
void set_mapping_threshold(std::size_t bytes);
std::size_t mapping_threshold();

// The bytes of an input.
class InputView {
public:
    InputView() = default;
    InputView(const InputView&) = delete;
    InputView& operator=(const InputView&) = delete;
    ~InputView();

    // Prepares `size` bytes of `input` from byte `offset` on: maps those
    // that the file holds when it is a large regular file (unless
    // `in_memory`), else allocates an area for them. False when the memory
    // cannot be had.
    [[nodiscard]] bool prepare(const File& input, std::uint64_t offset, std::size_t size,
                               bool in_memory = false);

    // Reads the prepared bytes in one read where they are not mapped. Gives
    // the number of bytes there are, which is below the prepared size when
    // the file is shorter.
    std::size_t read(const File& input);

    // Reads an input without a known size to its end.
    StreamEnd read_to_end(const File& input);

    [[nodiscard]] std::span<const std::uint8_t> bytes() const;
    [[nodiscard]] bool mapped() const { return mapping_ != nullptr; }

private:
    DataArea area_;
    std::size_t size_ = 0;
    void* mapping_ = nullptr;  // the file from its start, when mapped
    std::size_t mapping_size_ = 0;
    std::uint64_t file_offset_ = 0;  // where the bytes start in the file
};

// The room for an output, and its one write.
class OutputArea {
public:
    explicit OutputArea(File& output) : output_(output) {}
    OutputArea(const OutputArea&) = delete;
    OutputArea& operator=(const OutputArea&) = delete;
    // An output whose pages were lent and that was never stored is left
    // empty.
    ~OutputArea();

    // Room for `size` bytes. A large regular output that can be opened for
    // reading and writing, and that has room for `size` bytes on its file
    // system, lends its own pages: it is `size` bytes long until store()
    // sets its length, and an interrupt (SIGINT, SIGTERM, SIGHUP) in between
    // empties it before the process ends. Otherwise, or when `in_memory`,
    // the room is memory. False when the memory cannot be had.
    [[nodiscard]] bool allocate(std::size_t size, bool in_memory = false);

    [[nodiscard]] std::uint8_t* data() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::span<std::uint8_t> room() const { return {data_, size_}; }
    [[nodiscard]] bool mapped() const { return mapping_ != nullptr; }

    // Makes the first `length` bytes the output's contents: writes them with
    // one write, or sets the length of an output whose pages were lent.
    // False when not every byte got there.
    [[nodiscard]] bool store(std::size_t length);

    // Leaves the output empty, as it is when opened.
    void discard();

private:
    void release();
    // Unmaps lent pages and sets the output's length; false when it could
    // not be set (the output is then emptied).
    bool give_back(std::size_t length);

    File& output_;
    DataArea area_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    void* mapping_ = nullptr;
    int fd_ = -1;  // the output opened for reading and writing
};

// The last steps of both programs: stores the first `length` bytes of
// `area` as the output's contents, prints the summary line through
// `say_summary` with the two counts, closes the output and prints its name.
// Reports a short write or a failed close and gives the status to end with.
Status write_result(OutputArea& area, std::size_t length, File& output, const FileName& name,
                    void (*say_summary)(unsigned long, unsigned long), unsigned long from,
                    unsigned long to);

// How a run over mapped files ended.
enum class Fault {
    none,    // the call ran to its end
    input,   // the input's pages could not be read (the file shrank, or a read error)
    output,  // the output's pages could not be written (truncated, or a write error)
};

// How a run ends after a Fault: the input error, or the write error of
// `output_name`, printed; nothing when there was none.
std::optional<Status> fault_ending(Fault fault, const FileName& output_name);

// What run_over and run_guarded call.
Fault run_call(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
               void (*call)(const void*), const void* context, bool fault_ahead);

// Runs `call`, which reads `input` and writes `output` from their starts
// on, while a helper thread faults their pages in ahead of it, at most a few
// MiB ahead of what has been written. A page of either that cannot be had
// (the file behind a mapping shrank, or could not be read or written) ends
// the call at once with the matching Fault; the library holds no locks and
// no resources, so leaving it is safe. The handler is installed for the
// call's span only, and the helper is joined before this returns.
template <class Call>
Fault run_over(std::span<const std::uint8_t> input, std::span<std::uint8_t> output, Call&& call) {
    using Target = std::remove_cvref_t<Call>;
    return run_call(
        input, output, [](const void* c) { (*static_cast<const Target*>(c))(); }, &call, true);
}

// The same without the helper, for a call that touches a few pages.
template <class Call>
Fault run_guarded(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                  Call&& call) {
    using Target = std::remove_cvref_t<Call>;
    return run_call(
        input, output, [](const void* c) { (*static_cast<const Target*>(c))(); }, &call, false);
}

}  // namespace brikk
