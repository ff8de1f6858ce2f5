// SPDX-License-Identifier: GPL-2.0-or-later
// File names, streams, the input's status and the checks on the output.
#include "files.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

InputStatus status_from(const struct stat& status) {
    InputStatus input;
    input.regular = S_ISREG(status.st_mode);
    input.size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    input.mode = status.st_mode;
    input.modified = modified_at(status);
    input.changed = changed_at(status);
    return input;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

FileIdentity identity_from(const struct stat& status, bool stacked) {
    FileIdentity identity;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.stacked = stacked;
    identity.look.size = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
    identity.look.mode = status.st_mode;
    identity.look.owner = status.st_uid;
    identity.look.group = status.st_gid;
    identity.look.links = status.st_nlink;
    identity.look.modified = modified_at(status);
    identity.look.changed = changed_at(status);
    return identity;
}

}  // namespace

bool FileLook::operator==(const FileLook& other) const {
    return size == other.size && mode == other.mode && owner == other.owner &&
           group == other.group && links == other.links && same_time(modified, other.modified) &&
           same_time(changed, other.changed);
}

bool FileIdentity::same_file(const FileIdentity& other) const {
    if (device == other.device && inode == other.inode) {
        return true;
    }
    return (stacked || other.stacked) && look == other.look;
}

std::optional<FileIdentity> identity_of(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return std::nullopt;
    }
#if BRIKK_LINUX
    struct statfs system {};
    if (fstatfs(fd, &system) != 0) {
        return std::nullopt;
    }
    return identity_from(status, system.f_type == OVERLAYFS_SUPER_MAGIC);
#else
    return identity_from(status, false);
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
    Input input{File(std::fopen(name.c_str(), "rb")), {}};
    if (!input.file) {
        return {};
    }
    struct stat status {};
    if (fstat(fileno(input.file.get()), &status) != 0 || S_ISDIR(status.st_mode)) {
        return {};
    }
    input.status = status_from(status);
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
    struct stat status {};
    if (fstat(fileno(input.file.get()), &status) != 0) {
        return false;
    }
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
    if (!known_size(input.status)) {
        return size == 0;
    }
    return size >= used && size <= input.status.size &&
           same_time(modified_at(status), input.status.modified) &&
           same_time(changed_at(status), input.status.changed);
}

mode_t output_mode(const InputStatus& input) {
    constexpr mode_t kPermissions = S_IRWXU | S_IRWXG | S_IRWXO;
    constexpr mode_t kReadWrite = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    return input.regular ? input.mode & kPermissions : kReadWrite;
}

std::optional<FileIdentity> standard_output_file() {
    const auto identity = identity_of(STDOUT_FILENO);
    if (!identity || S_ISCHR(identity->look.mode)) {
        return std::nullopt;
    }
    return identity;
}

bool names_file(const FileName& name, const FileIdentity& file) {
    struct stat named {};
    if (stat(name.c_str(), &named) != 0) {
        return false;
    }
#if BRIKK_LINUX
    struct statfs system {};
    return statfs(name.c_str(), &system) == 0 &&
           identity_from(named, system.f_type == OVERLAYFS_SUPER_MAGIC).same_file(file);
#else
    return identity_from(named, false).same_file(file);
#endif
}

OutputOpen open_output(const FileName& name, mode_t mode, const Forbidden& forbidden,
                       File& output) {
    // Not truncated on opening: a file is emptied only once it is known to
    // be none of the forbidden ones and this run holds its lock.
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) {
        return OutputOpen::failed;
    }
    const auto refuse = [fd](OutputOpen why) {
        close(fd);
        return why;
    };
    const auto opened = identity_of(fd);
    if (!opened) {
        return refuse(OutputOpen::failed);
    }
    if (opened->same_file(forbidden.input)) {
        return refuse(OutputOpen::is_input);
    }
    if (forbidden.standard_output && opened->same_file(*forbidden.standard_output)) {
        return refuse(OutputOpen::is_standard_output);
    }
    if (S_ISREG(opened->look.mode)) {
        // A file system without flock lets the run go on unlocked.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            return refuse(OutputOpen::in_use);
        }
        if (ftruncate(fd, 0) != 0) {
            return refuse(OutputOpen::failed);
        }
    }
    std::FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        return refuse(OutputOpen::failed);
    }
    output = File(stream);
    return OutputOpen::opened;
}

StreamEnd read_to_end(const File& input, MemoryArea& area, std::size_t& length, std::size_t limit) {
    // The area starts small and grows by its own size, at most kMaxStep at a
    // time, up to one byte more than the limit.
    constexpr std::size_t kFirstSize = std::size_t{1} << 20;
    constexpr std::size_t kMaxStep = std::size_t{64} << 20;
    const std::size_t most = limit + 1;
    length = 0;
    for (;;) {
        if (length == area.size()) {
            if (length == most) {
                return StreamEnd::too_large;
            }
            const std::size_t step = std::clamp(length, kFirstSize, kMaxStep);
            if (!area.resize(std::min(length + step, most))) {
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
