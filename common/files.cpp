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

std::size_t read_at(int fd, std::uint8_t* to, std::size_t length, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < length) {
        const ssize_t read = pread(fd, to + got, length - got, static_cast<off_t>(offset + got));
        if (read <= 0) {
            if (read < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        got += static_cast<std::size_t>(read);
    }
    return got;
}

bool write_all(int fd, const std::uint8_t* from, std::size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, from, length);
        if (written <= 0) {
            if (written < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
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

// Whether the file `look` shows, open for reading as `readable` (or -1
// where it cannot be read; closed here), is the input open as `input`.
Sameness against_input(const Look& look, int readable, int input, const Look& input_look) {
    Sameness as_input = Sameness::different;
    if (look.same_object(input_look)) {
        as_input = Sameness::same_file;
    } else if (S_ISREG(look.mode) && S_ISREG(input_look.mode)) {
        // Not readable: only another length tells.
        as_input = readable >= 0                                    ? compare(readable, input)
                   : look.size != input_look.size || look.size == 0 ? Sameness::different
                                                                    : Sameness::unknown;
    }
    if (readable >= 0) {
        close(readable);
    }
    return as_input;
}

// The verdict of a look at the input: go on, or the refusal. Equal bytes
// in another file refuse the output as one that cannot be told apart from
// the input, not as the input.
OutputOpen verdict(Sameness as_input) {
    switch (as_input) {
        case Sameness::different:
            return OutputOpen::opened;
        case Sameness::same_file:
            return OutputOpen::is_input;
        case Sameness::same_bytes:
        case Sameness::unknown:
            break;
    }
    return OutputOpen::failed;
}

// Looks at the existing file `name` leads to before it is opened for
// writing: opened for reading, or by name where it cannot be (a
// write-only file) or must not be (a FIFO, whose opening waits for a
// writer). `seen` gets what it saw, nothing where `name` leads nowhere (a
// link whose target does not exist yet).
OutputOpen look_before_writing(const FileName& name, int input, const Look& input_look,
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
    const Sameness as_input = against_input(*seen, readable, input, input_look);
    if (as_input == Sameness::different && !S_ISREG(seen->mode)) {
        const auto standard_output = standard_output_look();
        if (standard_output && seen->same_object(*standard_output)) {
            return OutputOpen::is_standard_output;
        }
    }
    return verdict(as_input);
}

// Whether the regular output open as `fd`, which existed before the run,
// is what standard output writes to: the same device and inode; or, where
// both have one length and either is empty or cannot be read back, a byte
// added to the output shows in the length of standard output's file. The
// byte is taken away again, with the ending signals held meanwhile, so that
// no signal finds the file a byte longer; what arrives meanwhile ends the
// run once the file is as it was (SIGKILL alone cannot be held). At one
// length that is not zero, the same bytes cannot be told from one file seen
// through a view. Unknown when a comparison cannot be completed.
Sameness against_standard_output(int fd, const Look& opened) {
    const auto standard_output = standard_output_look();
    if (!standard_output || !S_ISREG(standard_output->mode)) {
        return Sameness::different;
    }
    if (standard_output->same_inode(opened)) {
        return Sameness::same_file;
    }
    if (standard_output->size != opened.size) {
        return Sameness::different;
    }
    if (opened.size > 0) {
        const int output = reopen_for_reading(fd);
        const int written = reopen_for_reading(STDOUT_FILENO);
        const Sameness by_bytes =
            output >= 0 && written >= 0 ? compare(output, written) : Sameness::unknown;
        for (const int readable : {output, written}) {
            if (readable >= 0) {
                close(readable);
            }
        }
        if (by_bytes != Sameness::unknown) {
            return by_bytes;
        }
    }
    const HeldSignals held;
    if (ftruncate(fd, static_cast<off_t>(opened.size + 1)) != 0) {
        return Sameness::unknown;
    }
    const auto grown = look_at(STDOUT_FILENO);
    const bool shows = grown && grown->size == opened.size + 1;
    if (ftruncate(fd, static_cast<off_t>(opened.size)) != 0) {
        return Sameness::unknown;
    }
    return shows ? Sameness::same_file : Sameness::different;
}

}  // namespace

OutputOpen open_output(const FileName& name, mode_t mode, const Input& input, Descriptor& output) {
    const int in = fileno(input.file.get());
    const Look& input_look = input.opened;
    // A file this run creates is neither the input nor standard output's.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    const bool created = fd >= 0;
    std::optional<Look> seen;
    if (!created) {
        if (errno != EEXIST) {
            return OutputOpen::failed;
        }
        if (const OutputOpen looked = look_before_writing(name, in, input_look, seen);
            looked != OutputOpen::opened) {
            return looked;
        }
        // Not truncated on opening: a file is emptied only once it is known
        // to be neither forbidden one and this run holds its lock.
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
        // nowhere): this one is looked at now, through the descriptor.
        const int readable = S_ISREG(opened->mode) ? reopen_for_reading(fd) : -1;
        if (const OutputOpen again = verdict(against_input(*opened, readable, in, input_look));
            again != OutputOpen::opened) {
            return refuse(again);
        }
    }
    if (S_ISREG(opened->mode)) {
        // A file system without flock lets the run go on unlocked.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            return refuse(OutputOpen::in_use);
        }
        if (!created) {
            switch (against_standard_output(fd, *opened)) {
                case Sameness::different:
                    break;
                case Sameness::same_file:
                    return refuse(OutputOpen::is_standard_output);
                case Sameness::same_bytes:
                case Sameness::unknown:
                    return refuse(OutputOpen::failed);
            }
        }
        if (ftruncate(fd, 0) != 0) {
            return refuse(OutputOpen::failed);
        }
    } else if (const auto standard_output = standard_output_look();
               standard_output && opened->same_object(*standard_output)) {
        return refuse(OutputOpen::is_standard_output);
    }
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
