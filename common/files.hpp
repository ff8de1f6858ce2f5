// SPDX-License-Identifier: GPL-2.0-or-later
// File names and streams, each owned by a small type; the input's status,
// taken once; the checks both programs make before they touch the output;
// and reading a stream to its end.
#pragma once

#include <sys/types.h>
#include <ctime>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "memory.hpp"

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

// What every view of a file shows alike: through a stacked file system
// (overlay) the same file has another device, and after a copy to the
// upper layer another inode number, under each name; these stay the same.
struct FileLook {
    std::uint64_t size = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    nlink_t links = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileLook& other) const;
};

// Which file a name or a descriptor leads to: the same device and inode
// through every name and link; through a stacked file system, the same look.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool stacked = false;  // seen through a stacked file system
    FileLook look;

    // True for the same file. Where either view is a stacked file system's,
    // two distinct files that agree in size, mode, owner, link count and
    // both times to the nanosecond are taken for one (a refusal, never a loss).
    [[nodiscard]] bool same_file(const FileIdentity& other) const;
};

// The identity of the file open as `fd`, taken now; nothing when its status
// cannot be had.
std::optional<FileIdentity> identity_of(int fd);

// What an opened input was when it was opened (fstat of its descriptor):
// taken once, handed down to every step that asks, and compared with the
// file again after its data has been used.
struct InputStatus {
    bool regular = false;
    std::uint64_t size = 0;
    mode_t mode = 0;
    timespec modified{};
    timespec changed{};  // the status change time, which no user can set back
};

// An opened input and its status.
struct Input {
    File file;
    InputStatus status;

    explicit operator bool() const { return static_cast<bool>(file); }
};

// Opens a file to read its data and takes its status from the opened
// descriptor: empty when it cannot be opened, its status cannot be had, or
// it is a folder.
Input open_input(const FileName& name);

// The size of a regular input that reports one. Nothing for an empty file,
// a pipe, a FIFO, a device, or a file such as those under /proc that reports
// size 0: those are read to their end.
std::optional<std::uint64_t> known_size(const InputStatus& input);

// False when a regular input may no longer hold what was used of it: it
// has fewer than `used` bytes, more bytes than when it was opened, or
// another modification or status change time. Every write, truncation,
// hole punched and time stamp set moves the status change time, which no
// user can set back; what goes unseen is a change that keeps the length and
// lands within the same tick of the file system's clock as the opening: on
// file systems whose times count whole seconds (ext2, FAT, many network
// file systems) a rewrite in place made in the second the run opened the
// file; before Linux 6.13, within a tick of the kernel's clock (a few
// milliseconds) on every file system. A file that only grew is reported too: nothing tells it from
// one rewritten in place that also grew. A regular file that reported no size when opened and read
// as a stream (the files under /proc) must still report none: one that holds data now was still
// being written. Streams cannot be looked at again and are taken as they were read. It asks the
// file's status and nothing else: no kernel watch, whose release would make every run wait at its
// end.
bool still_holds(const Input& input, std::uint64_t used);

// The permission bits an output created for `input` gets: those of a regular
// input (read, write and execute; never set-user-ID, set-group-ID or
// sticky), so that a private file gives a private output and an executable
// an executable one; 0666 for anything else. The umask applies in both
// cases.
mode_t output_mode(const InputStatus& input);

// What standard output writes to, unless it is closed or a character device
// such as /dev/null (an output there cannot mix with the messages).
std::optional<FileIdentity> standard_output_file();

// True when `name` leads to `file` now, through any name or link.
bool names_file(const FileName& name, const FileIdentity& file);

// The files an output must not be: the input, and what standard output
// writes to.
struct Forbidden {
    FileIdentity input;
    std::optional<FileIdentity> standard_output;
};

// How opening the output went.
enum class OutputOpen { opened, failed, in_use, is_input, is_standard_output };

// Opens the output for writing, created with `mode` or keeping its own, and
// compares the file opened (not the name, which another process may have
// pointed elsewhere since it was looked up) with the forbidden ones; one of
// those is closed untouched. A regular output is then locked (flock) and
// emptied, and stays locked until it is closed: while another run holds the
// lock, nothing is touched and the answer is in_use. FIFOs and devices are
// opened as they are.
OutputOpen open_output(const FileName& name, mode_t mode, const Forbidden& forbidden, File& output);

// How reading an input to its end ended.
enum class StreamEnd { complete, too_large, out_of_memory, read_error };

// Reads `input` to its end into `area`, which grows as it fills; `length`
// gets the count read. More than `limit` bytes are too large.
StreamEnd read_to_end(const File& input, MemoryArea& area, std::size_t& length, std::size_t limit);

}  // namespace brikk
