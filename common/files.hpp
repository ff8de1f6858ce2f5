// File names, streams and data areas, each owned by a small type, and the
// checks both programs make before they touch the output.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "console.hpp"

namespace brikk {

// A file name of at most 255 characters, as both programs hold them.
class FileName {
public:
    static constexpr std::size_t kMaxLength = 255;

    // False, leaving the name empty, when `text` is longer than kMaxLength.
    [[nodiscard]] bool assign(std::string_view text);

    [[nodiscard]] const char* c_str() const { return text_; }
    [[nodiscard]] std::string_view view() const { return {text_, length_}; }
    [[nodiscard]] bool empty() const { return length_ == 0; }

private:
    char text_[kMaxLength + 1] = {};
    std::size_t length_ = 0;
};

// A buffered stream that is closed when it goes out of scope.
class File {
public:
    File() = default;
    explicit File(std::FILE* stream) : stream_(stream) {}

    explicit operator bool() const { return stream_ != nullptr; }
    [[nodiscard]] std::FILE* get() const { return stream_.get(); }

    // Closes the stream now; false when closing failed (buffered data lost).
    [[nodiscard]] bool close() { return std::fclose(stream_.release()) == 0; }

private:
    struct Closer {
        void operator()(std::FILE* stream) const {
            (void)std::fclose(stream);  // a close that matters goes through close()
        }
    };
    std::unique_ptr<std::FILE, Closer> stream_;
};

// Opens a file to read its data: empty when it cannot be opened or is a folder.
File open_input(const FileName& name);

// The size of a regular input that reports one. Nothing for an empty file,
// a pipe, a FIFO, a device, or a file such as those under /proc that reports
// size 0: those are read to their end.
std::optional<std::uint64_t> known_size(const File& input);

// The permission bits an output created for `input` gets: the read and write
// bits of a regular input, so that a private file gives a private output;
// 0666 for anything else. The umask applies in both cases.
mode_t output_mode(const File& input);

// Creates the output with `mode`, or truncates it keeping its own mode.
File open_output(const FileName& name, mode_t mode);

// True when `name` designates the file that `input` reads: the same device
// and inode, reached through any name or link.
bool is_same_file(const File& input, const FileName& name);

// True when `name` designates what standard output writes to (through
// /dev/stdout, /proc/self/fd/1 or its own name), unless that is a character
// device such as /dev/null: the messages and the data would mix.
bool is_standard_output(const FileName& name);

// Writes past the file-size limit (ulimit -f) then fail as short writes and
// are reported, instead of killing the process.
void ignore_file_size_signal();

// The size of a huge page, which large areas and mappings are aligned to.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A data area for a whole file. Large areas are backed by huge pages where
// the system offers them, so filling them costs few page faults.
class DataArea {
public:
    DataArea() = default;
    DataArea(const DataArea&) = delete;
    DataArea& operator=(const DataArea&) = delete;
    ~DataArea();

    // False when the memory cannot be had. A request for zero bytes succeeds.
    [[nodiscard]] bool allocate(std::size_t size);

    // Makes the area `size` bytes long, keeping its contents; a mapping grows
    // in place or moves without a copy. False, leaving the area as it was,
    // when the memory cannot be had.
    [[nodiscard]] bool resize(std::size_t size);

    [[nodiscard]] std::uint8_t* data() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }

private:
    void release();

    void* mapping_ = nullptr;
    std::size_t mapping_size_ = 0;
    bool from_malloc_ = false;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// How reading an input to its end ended.
enum class StreamEnd { complete, too_large, out_of_memory, read_error };

// Reads `input` to its end into `area`, which grows as it fills; `length`
// gets the count read. More than kMaxDataSize bytes are too large.
StreamEnd read_to_end(const File& input, DataArea& area, std::size_t& length);

}  // namespace brikk
