// SPDX-License-Identifier: GPL-2.0-or-later
// File names, the input's stream and the output's descriptor, each owned by a
// small type; reads and writes at a descriptor; the input's status, taken once;
// the checks both programs make before they touch the output; and reading a
// stream to its end.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <ctime>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <unistd.h>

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

// A buffered stream that is closed when it goes out of scope: the input,
// which is only read.
class File {
public:
    File() = default;
    explicit File(std::FILE* stream) : stream_(stream) {}

    explicit operator bool() const { return stream_ != nullptr; }
    [[nodiscard]] std::FILE* get() const { return stream_.get(); }

private:
    struct Closer {
        void operator()(std::FILE* stream) const { (void)std::fclose(stream); }
    };
    std::unique_ptr<std::FILE, Closer> stream_;
};

// A file descriptor that is closed when it goes out of scope: the output,
// which is written with write(2) and never through a stream's buffer.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }

    explicit operator bool() const { return fd_ >= 0; }
    [[nodiscard]] int get() const { return fd_; }

    // Closes the descriptor now; false when closing failed.
    [[nodiscard]] bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    void reset() {
        if (fd_ >= 0) {
            (void)::close(std::exchange(fd_, -1));  // a close that matters goes through close()
        }
    }
    int fd_ = -1;
};

// Reads up to `length` bytes of the file open as `fd` from `offset`, as
// many as it holds there: fewer only at its end or on a read error. Gives
// the count read.
std::size_t read_at(int fd, std::uint8_t* to, std::size_t length, std::uint64_t offset);

// Writes all `length` bytes to `fd`; false when not every byte got there
// (what was written stays).
bool write_all(int fd, const std::uint8_t* from, std::size_t length);

// What a file is and how it stands now, taken from an open descriptor or a
// name. Asked of the file system itself (statx with AT_STATX_FORCE_SYNC), so
// that a FUSE or network file system asks its server instead of answering
// from the attributes it cached; where statx is refused (sandboxes whose
// filter predates it answer EPERM or ENOSYS) or outside Linux, plain fstat
// and stat answer, and such a file system may answer from its cache.
struct Look {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    dev_t represented = 0;  // the device a device file stands for
    std::uint64_t size = 0;
    timespec modified{};
    timespec changed{};

    [[nodiscard]] bool same_inode(const Look& other) const {
        return device == other.device && inode == other.inode;
    }
    [[nodiscard]] bool is_device() const { return S_ISCHR(mode) || S_ISBLK(mode); }
    // One file, or two device files that stand for one device.
    [[nodiscard]] bool same_object(const Look& other) const;
    // Length and times unmoved since `before`.
    [[nodiscard]] bool unmoved_since(const Look& before) const;
};
std::optional<Look> look_at(int fd);
std::optional<Look> look_at(const char* name);

// What an opened input was when it was opened (a look at its descriptor):
// taken once, handed down to every step that asks, and compared with the
// file again after its data has been used.
struct InputStatus {
    bool regular = false;
    std::uint64_t size = 0;
    mode_t mode = 0;
    timespec modified{};
    timespec changed{};  // the status change time, which no user can set back
};

// An opened input, its status, and the look it was taken from (which file
// it is: the output is compared with it).
struct Input {
    File file;
    InputStatus status;
    Look opened;

    explicit operator bool() const { return static_cast<bool>(file); }
};

// Opens a file to read its data and takes its status from the opened
// descriptor: empty when it cannot be opened, its status cannot be had, or
// it is a folder.
Input open_input(const FileName& name);

// What a write to a file moves: its length and its modification time, as
// the file open as `fd` has them now; nothing when they cannot be had. (Its
// status change time moves with its mode, owner and links too.)
struct FileStamp {
    std::uint64_t size = 0;
    timespec modified{};

    bool operator==(const FileStamp& other) const;
};
std::optional<FileStamp> stamp_of(int fd);

// A new descriptor, opened with `flags`, of the file open as `fd` (through
// /proc/self/fd, never by a name), or -1 where that cannot be had (also
// everywhere but on Linux).
int reopen(int fd, int flags);

// The size of a regular input that reports one. Nothing for an empty file,
// a pipe, a FIFO, a device, or a file such as those under /proc that reports
// size 0: those are read to their end.
std::optional<std::uint64_t> known_size(const InputStatus& input);

// False when a regular input may no longer hold what was used of it: it
// has fewer than `used` bytes, more bytes than when it was opened, or
// another modification or status change time. Every write, truncation,
// hole punched, time stamp set, and change of mode, owner, links, extended
// attributes or inode flags moves the status change time, which no user can
// set back. What goes unseen: a change that keeps the length and lands
// within the same tick of the file system's clock as the opening (on file
// systems whose times count whole seconds, such as ext2 and FAT, a rewrite
// in the second the run opened the file; before Linux 6.13, within a few
// milliseconds on every file system); and on FUSE and network file systems,
// a change made through another host or another layer that the file
// system's own caches hide from the look (see Look). A file that only grew
// is reported too: nothing tells it from one rewritten in place that also
// grew. A regular file that reported no size when opened and read as a
// stream (the files under /proc) must still report none: one that holds
// data now was still being written. Streams cannot be looked at again and
// are taken as they were read. It asks the file's status and nothing else.
bool still_holds(const Input& input, std::uint64_t used);

// The permission bits an output created for `input` gets: those of a regular
// input (read, write and execute; never set-user-ID, set-group-ID or
// sticky), so that a private file gives a private output and an executable
// an executable one; 0666 for anything else. The umask applies in both
// cases.
mode_t output_mode(const InputStatus& input);

// How opening the output went.
enum class OutputOpen {
    opened,
    failed,              // it cannot be opened, or whether it is the input cannot be told
    in_use,              // another run holds it
    is_input,            // it is the input: its device and inode, under some name
    is_standard_output,  // it is what standard output writes to
};

// Opens the output for writing, created with `mode` or keeping its own, and
// refuses it, untouched, when it is the input or what standard output
// writes to. Decided on the files themselves, through whatever names or
// views (links, bind mounts, stacked and FUSE file systems) show them, by
// one function over a table of output kinds (judge, in files.cpp):
// - a file this run creates (O_CREAT | O_EXCL) is neither;
// - an existing regular output is looked at through a read-only open
//   before any open for writing (which would copy a stacked file system's
//   lower file up): it is the input when it has the input's device and
//   inode. Both at the same length and not empty, the same bytes cannot be
//   told from one file seen twice through a view that hides its numbers:
//   refused as failed, as is a change of either file's length or times
//   while they are compared, or an output of the input's length that
//   cannot be read back;
// - it is what standard output writes to (a regular file) when it has that
//   file's device and inode or, both empty (or not readable back), when a
//   byte added to the output shows in that file's length; the byte is taken
//   away again, with the ending signals held meanwhile. The same bytes at
//   one length are refused as failed;
// - FIFOs and devices are compared by device and inode, and devices also
//   by the device they stand for; none is opened for writing when it is
//   the input. A character device on standard output (a terminal,
//   /dev/null) cannot mix with the output.
// The file opened for writing must be the one looked at; another one (the
// name was pointed elsewhere meanwhile) is looked at again. A regular
// output is then locked (flock), and stays locked until it is closed: while
// another run holds the lock, nothing is touched and the answer is in_use.
// Nothing is emptied here: `holds_earlier` says whether the output is an
// existing regular file, which keeps what it holds until the run has a
// result to put in it (OutputRoom empties it then).
OutputOpen open_output(const FileName& name, mode_t mode, const Input& input, Descriptor& output,
                       bool& holds_earlier);

// How reading a stream ended: at its end, after `most` bytes (what follows
// is not read), or without the memory or the read it needed.
enum class StreamEnd { complete, reached_most, out_of_memory, read_error };

// Reads `input` from where it stands into `area`, which grows as bytes
// arrive, until its end or `most` bytes; `length` gets the count read. The
// first growth comes before any byte is read.
StreamEnd read_stream(const File& input, MemoryArea& area, std::size_t& length, std::size_t most);

}  // namespace brikk
