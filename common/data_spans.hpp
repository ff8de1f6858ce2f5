// Where the data of a run lives: the bytes the library call reads and the
// room it writes. A large regular input is mapped instead of read into
// memory, and a large regular output lends its own pages, so the library
// reads the file and writes the result where it ends up, with no copy and no
// fresh memory. Anything else (small files, streams, devices, any failure to
// map) takes memory, read and written with one read and one write. Both
// kinds offer the same interface, so the programs ask only for "the input's
// bytes" and "room for the output".
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "files.hpp"
#include "memory.hpp"
#include "signals.hpp"

namespace brikk {

// Files smaller than this are read and written through memory: for them a
// mapping costs more than the copy it saves.
inline constexpr std::size_t kDefaultMappingThreshold = std::size_t{4} << 20;

// Tests and fuzzers lower the threshold to drive the mapped paths with small
// files; 0 maps every file that can be mapped.
void set_mapping_threshold(std::size_t bytes);
std::size_t mapping_threshold();

// Where a file's bytes are to live during the run.
enum class Backing {
    file,    // the file's own pages, where the file can be mapped
    memory,  // memory, filled by one read or written by one write
    // For an output that is not expected to be kept (data that does not
    // shrink): the output file's first huge page mapped over and over, or
    // memory where that cannot be had. Its contents are not the output; a
    // room of this backing is never stored.
    scratch,
};

// The backing that suits `size` bytes: the file's pages from the mapping
// threshold on, memory below it.
Backing backing_for(std::uint64_t size);

// The bytes of an input that the library call reads.
class InputBytes {
public:
    // Prepares `size` bytes of `input` from byte `offset` on: maps those the
    // file holds when the backing is the file's and it is a regular file
    // that maps, else allocates memory for them. False when the memory
    // cannot be had.
    [[nodiscard]] bool prepare(const Input& input, std::uint64_t offset, std::size_t size,
                               Backing backing);

    // Reads the prepared bytes where they are not mapped, in one read. Gives
    // the number of bytes there are, which is below the prepared size when
    // the file is shorter.
    std::size_t read(const Input& input);

    // Reads an input without a known size to its end; more than `limit`
    // bytes are too large.
    StreamEnd read_to_end(const Input& input, std::size_t limit);

    // False when the file changed under the bytes used: for mapped bytes,
    // looked at now (after the call); for bytes read, at the read.
    [[nodiscard]] bool unchanged(const Input& input) const;

    [[nodiscard]] std::span<const std::uint8_t> bytes() const;
    [[nodiscard]] bool mapped() const { return mapping_.mapped(); }

private:
    MemoryArea area_;
    FileMapping mapping_;  // the file from its start, when mapped
    std::uint64_t offset_ = 0;
    std::size_t size_ = 0;
    bool changed_at_read_ = false;
};

// The room the library call writes the output into, and its one write.
class OutputRoom {
public:
    OutputRoom(File& output, const FileName& name) : output_(output), name_(name) {}
    OutputRoom(const OutputRoom&) = delete;
    OutputRoom& operator=(const OutputRoom&) = delete;
    // An output whose pages were lent and that was never stored is left
    // empty.
    ~OutputRoom() { discard(); }

    // Room for `size` bytes. With the file's backing, a regular output that
    // can be opened for reading and writing and has room for `size` bytes on
    // its file system lends its own pages: it is `size` bytes long until
    // store() sets its length, and a signal that ends the process in between
    // empties it first. Otherwise the room is memory. False when the memory
    // cannot be had.
    [[nodiscard]] bool allocate(std::size_t size, Backing backing);

    // After the output's pages could not be written: when the output still
    // has the length reserved for it (its file system ran out of room for
    // pages it had promised), the output is emptied and the room becomes
    // memory of the same size, for the call to run again. False otherwise.
    [[nodiscard]] bool move_to_memory();

    // How much of the room the call is expected to write, when it is known
    // to be less than all of it; pages past it are not prepared ahead.
    void expect(std::size_t length) { expected_ = length; }
    [[nodiscard]] std::size_t expected() const { return std::min(expected_, size_); }

    [[nodiscard]] std::uint8_t* data() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::span<std::uint8_t> bytes() const { return {data_, size_}; }
    [[nodiscard]] bool mapped() const { return mapping_.mapped(); }
    [[nodiscard]] bool scratch() const { return scratch_; }
    [[nodiscard]] const FileName& name() const { return name_; }

    // Makes the first `length` bytes the output's contents: writes them with
    // one write, or sets the length of an output whose pages were lent,
    // once it is sure the output still has the length it was given. False
    // when not every byte got there, or another process changed the output
    // (which is then emptied).
    [[nodiscard]] bool store(std::size_t length);

    // Leaves the output empty, as it is when opened.
    void discard();

    // Closes the output; false when closing failed.
    [[nodiscard]] bool close() { return output_.close(); }

private:
    // Unmaps lent pages and gives the output `length` bytes; false, leaving
    // it empty, when it no longer had its reserved length or could not be
    // set.
    bool give_back(std::size_t length);

    File& output_;
    const FileName& name_;
    MemoryArea area_;
    FileMapping mapping_;
    int fd_ = -1;               // the output opened for reading and writing, while mapped
    std::size_t reserved_ = 0;  // the output's length while mapped
    bool scratch_ = false;
    std::optional<EmptyOnSignal> empty_on_signal_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t expected_ = SIZE_MAX;
};

}  // namespace brikk
