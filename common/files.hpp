// File names, streams and data areas, each owned by a small type, and the
// checks both programs make before they touch the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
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

// Creates or truncates the output.
File open_output(const FileName& name);

// True when `name` designates the file that `input` reads: the same device
// and inode, reached through any name or link.
bool is_same_file(const File& input, const FileName& name);

// The last steps of both programs: writes `bytes` to the output with one
// write, prints the summary line through `say_summary` with the two counts,
// closes the output and prints its name. Reports a short write or a failed
// close and gives the status to end with.
Status write_result(File& output, const FileName& name, std::span<const std::uint8_t> bytes,
                    void (*say_summary)(unsigned long, unsigned long), unsigned long from,
                    unsigned long to);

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

}  // namespace brikk
