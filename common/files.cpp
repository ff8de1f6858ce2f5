// SPDX-License-Identifier: GPL-2.0-or-later
// File names, streams, the input's status and the checks on the output.
#include "files.hpp"

#include "brikk_config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if BRIKK_LINUX
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "signals.hpp"

namespace brikk {
namespace {

// The modification and status change times, as each system names them.
#if defined(__APPLE__)
timespec modified_at(const struct stat& status) { return status.st_mtimespec; }
timespec changed_at(const struct stat& status) { return status.st_ctimespec; }
#else
timespec modified_at(const struct stat& status) { return status.st_mtim; }
timespec changed_at(const struct stat& status) { return status.st_ctim; }
#endif

InputStatus status_from(const Look& look) {
    InputStatus input;
    input.regular = S_ISREG(look.mode);
    input.size = look.size;
    input.mode = look.mode;
    input.modified = look.modified;
    input.changed = look.changed;
    return input;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

Look look_from(const struct stat& status) {
    Look look;
    look.device = status.st_dev;
    look.inode = status.st_ino;
    look.mode = status.st_mode;
    look.represented = status.st_rdev;
    look.size = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
    look.modified = modified_at(status);
    look.changed = changed_at(status);
    return look;
}

#if BRIKK_LINUX
// The look statx gives, asked of the file system itself; nothing when statx
// fails, for whatever reason (the callers then ask fstat or stat, which give
// the same answer where the file is missing and the right one where statx
// alone is refused).
std::optional<Look> forced_look(int dirfd, const char* path, int flags) {
    struct statx status {};
    if (statx(dirfd, path, flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &status) != 0) {
        return std::nullopt;
    }
    Look look;
    look.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    look.inode = status.stx_ino;
    look.mode = status.stx_mode;
    look.represented = makedev(status.stx_rdev_major, status.stx_rdev_minor);
    look.size = status.stx_size;
    look.modified = {static_cast<time_t>(status.stx_mtime.tv_sec),
                     static_cast<long>(status.stx_mtime.tv_nsec)};
    look.changed = {static_cast<time_t>(status.stx_ctime.tv_sec),
                    static_cast<long>(status.stx_ctime.tv_nsec)};
    return look;
}
#endif

}  // namespace

bool Look::same_object(const Look& other) const {
    return same_inode(other) ||
           (is_device() && other.is_device() && (mode & S_IFMT) == (other.mode & S_IFMT) &&
            represented == other.represented);
}

bool Look::unmoved_since(const Look& before) const {
    return size == before.size && same_time(modified, before.modified) &&
           same_time(changed, before.changed);
}

std::optional<Look> look_at(int fd) {
#if BRIKK_LINUX
    if (auto look = forced_look(fd, "", AT_EMPTY_PATH)) {
        return look;
    }
#endif
    struct stat status {};
    return fstat(fd, &status) == 0 ? std::optional(look_from(status)) : std::nullopt;
}

std::optional<Look> look_at(const char* name) {
#if BRIKK_LINUX
    if (auto look = forced_look(AT_FDCWD, name, 0)) {
        return look;
    }
#endif
    struct stat status {};
    return stat(name, &status) == 0 ? std::optional(look_from(status)) : std::nullopt;
}

bool FileStamp::operator==(const FileStamp& other) const {
    return size == other.size && same_time(modified, other.modified);
}

std::optional<FileStamp> stamp_of(int fd) {
    const auto look = look_at(fd);
    return look ? std::optional(FileStamp{look->size, look->modified}) : std::nullopt;
}

int reopen(int fd, int flags) {
#if BRIKK_LINUX
    char self[32];
    (void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return open(self, flags | O_CLOEXEC);
#else
    (void)fd;
    (void)flags;
    return -1;
#endif
}

bool FileName::assign(std::string_view text) {
    if (text.size() > kMaxLength) {
        text_[0] = '\0';
        length_ = 0;
        return false;
    }
    text.copy(text_, text.size());
    text_[text.size()] = '\0';
    length_ = text.size();
    return true;
}

Input open_input(const FileName& name) {
    Input input{File(std::fopen(name.c_str(), "rb")), {}, {}};
    if (!input.file) {
        return {};
    }
    const auto look = look_at(fileno(input.file.get()));
    if (!look || S_ISDIR(look->mode)) {
        return {};
    }
    input.status = status_from(*look);
    input.opened = *look;
    return input;
}

std::optional<std::uint64_t> known_size(const InputStatus& input) {
    if (!input.regular || input.size == 0) {
        return std::nullopt;
    }
    return input.size;
}

bool still_holds(const Input& input, std::uint64_t used) {
    if (!input.status.regular) {
        return true;
    }
    const auto look = look_at(fileno(input.file.get()));
    if (!look) {
        return false;
    }
    if (!known_size(input.status)) {
        return look->size == 0;
    }
    return look->size >= used && look->size <= input.status.size &&
           same_time(look->modified, input.status.modified) &&
           same_time(look->changed, input.status.changed);
}

namespace {

// How many times in a row a read or write that was interrupted before it
// moved a byte is tried again: a signal with a handler interrupts it once
// in a while; a sandbox that answers EINTR every time would have it spin.
constexpr int kMostInterruptions = 64;

}  // namespace

std::size_t read_at(int fd, std::uint8_t* to, std::size_t length, std::uint64_t offset) {
    std::size_t got = 0;
    for (int interrupted = 0; got < length;) {
        const ssize_t read = pread(fd, to + got, length - got, static_cast<off_t>(offset + got));
        if (read <= 0) {
            if (read < 0 && errno == EINTR && ++interrupted < kMostInterruptions) {
                continue;
            }
            break;
        }
        interrupted = 0;
        got += static_cast<std::size_t>(read);
    }
    return got;
}

bool write_all(int fd, const std::uint8_t* from, std::size_t length) {
    for (int interrupted = 0; length > 0;) {
        const ssize_t written = write(fd, from, length);
        if (written <= 0) {
            if (written < 0 && errno == EINTR && ++interrupted < kMostInterruptions) {
                continue;
            }
            return false;
        }
        interrupted = 0;
        from += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

mode_t output_mode(const InputStatus& input) {
    constexpr mode_t kPermissions = S_IRWXU | S_IRWXG | S_IRWXO;
    constexpr mode_t kReadWrite = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    return input.regular ? input.mode & kPermissions : kReadWrite;
}

namespace {

// What standard output writes to, unless it is closed or a character device
// such as a terminal or /dev/null (an output there cannot mix with the
// messages).
std::optional<Look> standard_output_look() {
    const auto look = look_at(STDOUT_FILENO);
    if (!look || S_ISCHR(look->mode)) {
        return std::nullopt;
    }
    return look;
}

// What two files were found to be. One file is told by its device and
// inode (or, for device files, the device they stand for), or by a change
// to one that shows in the other: nothing else makes that. Equal bytes are
// no more than a likeness: a copy has them too, and the run cannot tell it
// from one file seen through a view that hides its identity.
enum class Sameness { different, same_file, same_bytes, unknown };

// Whether the regular files open for reading as `a` and `b` are one file
// (the same device and inode) or, at one length that is not zero, hold the
// same bytes. Unknown when either cannot be read, or either's length or
// times moved while they were compared.
Sameness compare(int a, int b) {
    const auto a_before = look_at(a);
    const auto b_before = look_at(b);
    if (!a_before || !b_before) {
        return Sameness::unknown;
    }
    if (a_before->same_inode(*b_before)) {
        return Sameness::same_file;
    }
    if (a_before->size != b_before->size || a_before->size == 0) {
        return Sameness::different;
    }
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    MemoryArea area;
    if (!area.allocate(2 * kChunk)) {
        return Sameness::unknown;
    }
    std::uint8_t* const from_a = area.data();
    std::uint8_t* const from_b = area.data() + kChunk;
    Sameness verdict = Sameness::same_bytes;
    for (std::uint64_t at = 0; at < a_before->size && verdict == Sameness::same_bytes;) {
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, a_before->size - at));
        if (read_at(a, from_a, length, at) != length || read_at(b, from_b, length, at) != length) {
            return Sameness::unknown;
        }
        if (std::memcmp(from_a, from_b, length) != 0) {
            verdict = Sameness::different;
        }
        at += length;
    }
    const auto a_after = look_at(a);
    const auto b_after = look_at(b);
    if (!a_after || !b_after || !a_after->unmoved_since(*a_before) ||
        !b_after->unmoved_since(*b_before)) {
        return Sameness::unknown;
    }
    return verdict;
}

// A descriptor for reading of the file open as `fd` (for writing only).
int reopen_for_reading(int fd) { return reopen(fd, O_RDONLY | O_NONBLOCK | O_NOCTTY); }

// The two files an existing output is told from.
enum class Side { input, standard_output };

// How an existing output is told from the file on one side, by the kind of
// each; the one table judge() reads:
//
//   output, other      side             the same file when
//   -----------------  ---------------  ------------------------------------
//   any, any           both             one object: the same device and
//                                       inode, or device files that stand
//                                       for one device
//   regular, regular   input            (else) at one length that is not 0,
//                                       the same bytes: same_bytes; at that
//                                       length and unreadable: unknown
//   regular, regular   standard output  (else) at one length that is not 0,
//                                       the same bytes: same_bytes; both
//                                       empty, or either unreadable: a byte
//                                       added to the output shows in the
//                                       other's length (the probe)
//
// An output this run creates is neither file, and standard output's file
// is never a character device (a terminal or /dev/null, where nothing can
// mix with the output): neither is judged.
enum class Way { object, contents, contents_then_probe };

Way way_of(const Look& output, const Look& other, Side side) {
    if (!S_ISREG(output.mode) || !S_ISREG(other.mode)) {
        return Way::object;
    }
    return side == Side::input ? Way::contents : Way::contents_then_probe;
}

// Whether a byte added to the regular output open for writing as
// `writable`, `length` bytes long, shows in the length of standard output's
// file. The byte is taken away again, with the ending signals held
// meanwhile, so that no signal finds the file a byte longer; what arrives
// meanwhile ends the run once the file is as it was (SIGKILL alone cannot
// be held).
Sameness probe(int writable, std::uint64_t length) {
    if (writable < 0) {
        return Sameness::unknown;
    }
    const HeldSignals held;
    if (ftruncate(writable, static_cast<off_t>(length + 1)) != 0) {
        return Sameness::unknown;
    }
    const auto grown = look_at(STDOUT_FILENO);
    const bool shows = grown && grown->size == length + 1;
    if (ftruncate(writable, static_cast<off_t>(length)) != 0) {
        return Sameness::unknown;
    }
    return shows ? Sameness::same_file : Sameness::different;
}

// What the existing output that `output` shows is to the file on `side`,
// which `other` shows and `other_fd` holds open, by the table above.
// `readable` reads the output (-1 where it cannot be read, or where it is
// to be opened again from `writable` when its bytes are needed);
// `writable` writes it (-1 before it is opened for writing: no probe).
Sameness judge(Side side, const Look& output, int readable, int writable, const Look& other,
               int other_fd) {
    if (output.same_object(other)) {
        return Sameness::same_file;
    }
    const Way way = way_of(output, other, side);
    if (way == Way::object) {
        return Sameness::different;
    }
    if (way == Way::contents) {
        // Not readable: only another length tells.
        if (readable < 0) {
            return output.size != other.size || output.size == 0 ? Sameness::different
                                                                 : Sameness::unknown;
        }
        return compare(readable, other_fd);
    }
    if (output.size != other.size) {
        return Sameness::different;
    }
    if (output.size > 0) {
        const int own = readable < 0 && writable >= 0 ? reopen_for_reading(writable) : -1;
        const int output_readable = readable >= 0 ? readable : own;
        const int other_readable = reopen_for_reading(other_fd);
        const Sameness by_bytes = output_readable >= 0 && other_readable >= 0
                                      ? compare(output_readable, other_readable)
                                      : Sameness::unknown;
        for (const int opened : {own, other_readable}) {
            if (opened >= 0) {
                close(opened);
            }
        }
        if (by_bytes != Sameness::unknown) {
            return by_bytes;
        }
    }
    return probe(writable, output.size);
}

// The output's refusal for what it is to the input, or to standard output's
// file: the same file is refused as that file; equal bytes in another file
// (which cannot be told from the same file seen through a view that hides
// its numbers) and what cannot be told, as an output that cannot be opened.
OutputOpen verdict(Side side, Sameness found) {
    switch (found) {
        case Sameness::different:
            return OutputOpen::opened;
        case Sameness::same_file:
            return side == Side::input ? OutputOpen::is_input : OutputOpen::is_standard_output;
        case Sameness::same_bytes:
        case Sameness::unknown:
            break;
    }
    return OutputOpen::failed;
}

// Judges the existing output that `look` shows on both sides, input first;
// standard output's side only where it is already decided (not a regular
// file, which is judged once locked, since the probe writes to it).
OutputOpen judge_both(const Look& look, int readable, int writable, const Input& input) {
    const OutputOpen as_input = verdict(Side::input, judge(Side::input, look, readable, writable,
                                                           input.opened, fileno(input.file.get())));
    if (as_input != OutputOpen::opened || S_ISREG(look.mode)) {
        return as_input;
    }
    const auto standard_output = standard_output_look();
    if (!standard_output) {
        return OutputOpen::opened;
    }
    return verdict(Side::standard_output, judge(Side::standard_output, look, readable, writable,
                                                *standard_output, STDOUT_FILENO));
}

// Looks at the existing file `name` leads to before it is opened for
// writing: opened for reading, or by name where it cannot be (a
// write-only file) or must not be (a FIFO, whose opening waits for a
// writer). `seen` gets what it saw, nothing where `name` leads nowhere (a
// link whose target does not exist yet).
OutputOpen look_before_writing(const FileName& name, const Input& input,
                               std::optional<Look>& seen) {
    seen = look_at(name.c_str());
    if (!seen) {
        return OutputOpen::opened;
    }
    int readable = -1;
    if (S_ISREG(seen->mode)) {
        readable = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        const auto opened = readable >= 0 ? look_at(readable) : std::nullopt;
        if (readable >= 0 && (!opened || !opened->same_inode(*seen))) {
            // Pointed elsewhere between the two looks: what was opened counts.
            seen = opened;
            if (!seen) {
                close(readable);
                return OutputOpen::failed;
            }
        }
    }
    const OutputOpen judged = judge_both(*seen, readable, -1, input);
    if (readable >= 0) {
        close(readable);
    }
    return judged;
}

}  // namespace

OutputOpen open_output(const FileName& name, mode_t mode, const Input& input, Descriptor& output,
                       bool& holds_earlier) {
    holds_earlier = false;
    // A file this run creates is neither the input nor standard output's.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    const bool created = fd >= 0;
    std::optional<Look> seen;
    if (!created) {
        if (errno != EEXIST) {
            return OutputOpen::failed;
        }
        if (const OutputOpen looked = look_before_writing(name, input, seen);
            looked != OutputOpen::opened) {
            return looked;
        }
        // Not truncated on opening: an existing file keeps what it holds
        // until the run has its result (see OutputRoom).
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, mode);
        if (fd < 0) {
            return OutputOpen::failed;
        }
    }
    const auto refuse = [fd](OutputOpen why) {
        close(fd);
        return why;
    };
    const auto opened = look_at(fd);
    if (!opened) {
        return refuse(OutputOpen::failed);
    }
    if (!created && !(seen && seen->same_inode(*opened))) {
        // Not the file looked at (the name was pointed elsewhere, or led
        // nowhere): this one is judged now, through the descriptor.
        const int readable = S_ISREG(opened->mode) ? reopen_for_reading(fd) : -1;
        const OutputOpen again = judge_both(*opened, readable, fd, input);
        if (readable >= 0) {
            close(readable);
        }
        if (again != OutputOpen::opened) {
            return refuse(again);
        }
    }
    if (S_ISREG(opened->mode)) {
        // A file system without flock lets the run go on unlocked.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            return refuse(OutputOpen::in_use);
        }
        // A file this run created is empty, and standard output's is older.
        if (!created) {
            if (const auto standard_output = standard_output_look()) {
                if (const OutputOpen as_standard_output =
                        verdict(Side::standard_output, judge(Side::standard_output, *opened, -1, fd,
                                                             *standard_output, STDOUT_FILENO));
                    as_standard_output != OutputOpen::opened) {
                    return refuse(as_standard_output);
                }
            }
        }
    }
    // What an existing output holds stays until the run has a result to
    // put in it.
    holds_earlier = !created && S_ISREG(opened->mode);
    output = Descriptor(fd);
    return OutputOpen::opened;
}

StreamEnd read_stream(const File& input, MemoryArea& area, std::size_t& length, std::size_t most) {
    // The area starts small and grows by its own size, at most kMaxStep at a
    // time, up to `most` bytes: memory follows the bytes that arrive, never
    // a size announced ahead of them.
    constexpr std::size_t kFirstSize = std::size_t{1} << 20;
    constexpr std::size_t kMaxStep = std::size_t{64} << 20;
    length = 0;
    for (;;) {
        if (length == area.size()) {
            if (length == most) {
                return StreamEnd::reached_most;
            }
            const std::size_t step = std::clamp(length, kFirstSize, kMaxStep);
            if (!area.resize(length + std::min(step, most - length))) {
                return StreamEnd::out_of_memory;
            }
        }
        const std::size_t got =
            std::fread(area.data() + length, 1, area.size() - length, input.get());
        length += got;
        if (length < area.size()) {
            return std::ferror(input.get()) != 0 ? StreamEnd::read_error : StreamEnd::complete;
        }
    }
}

}  // namespace brikk
