// SPDX-License-Identifier: GPL-2.0-or-later
// The input's bytes, mapped or read, and the output's room, the output file
// mapped or memory.
#include "data_spans.hpp"

#include "brikk_config.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace brikk {
namespace {

// The type and permission bits of the file open as `fd`, or 0.
mode_t mode_of(int fd) {
    const auto look = look_at(fd);
    return look ? look->mode : 0;
}

// The current length of the file open as `fd`, or -1.
off_t length_of(int fd) {
    const auto look = look_at(fd);
    return look ? static_cast<off_t>(look->size) : -1;
}

// A second descriptor of the regular file open as `fd`, for reading and
// writing, or -1. FIFOs and devices were opened as they always are, and stay
// so; a file that cannot be opened for reading (write-only) gives -1.
int reopen_for_reading_and_writing(int fd) {
    const auto opened = look_at(fd);
    if (!opened || !S_ISREG(opened->mode)) {
        return -1;
    }
    const int rw = reopen(fd, O_RDWR);
    if (rw >= 0) {
        const auto reopened = look_at(rw);
        if (!reopened || !reopened->same_inode(*opened)) {
            close(rw);
            return -1;
        }
    }
    return rw;
}

// Gives the file open as `fd` `length` bytes of room on its file system
// now; false when it has not got them.
bool reserve(int fd, std::size_t length) {
#if BRIKK_LINUX
    return fallocate(fd, 0, 0, static_cast<off_t>(length)) == 0;
#else
    (void)fd;
    (void)length;
    return false;
#endif
}

// An output written from memory goes out this many bytes a write, with a
// look for a waiting ending signal before each: a signal ends the run within
// the time one step takes to write, not the whole output's (16 MiB onto a
// file system that takes 2 MiB/s: half a second instead of eight). Below
// it, one write; above it, each step costs a write and a sigpending
// (docs/developers.md's row "an output from memory written 1 MiB a write").
constexpr std::size_t kWriteStep = std::size_t{1} << 20;

}  // namespace

bool InputBytes::prepare(const Input& input, std::uint64_t offset, std::size_t size,
                         Backing backing) {
    mapping_.unmap();
    offset_ = offset;
    size_ = size;
    changed_at_read_ = false;
    if (backing == Backing::mapped && input.status.regular && input.status.size > offset) {
        const std::uint64_t held = std::min<std::uint64_t>(size, input.status.size - offset);
        // Mapped from the file's start: the offset (the header) is small.
        if (held > 0 && offset + held <= SIZE_MAX &&
            mapping_.map(fileno(input.file.get()), static_cast<std::size_t>(offset + held),
                         PROT_READ)) {
            return true;
        }
    }
    return area_.allocate(size);
}

std::size_t InputBytes::gather(const Input& input) {
    if (!mapped()) {
        size_ = read_at(fileno(input.file.get()), area_.data(), size_, offset_);
        changed_at_read_ = !still_holds(input, offset_ + size_);
        return size_;
    }
    // What a read would get: the mapped bytes the file still holds.
    const off_t length = length_of(fileno(input.file.get()));
    const std::uint64_t file_size = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    const std::uint64_t held =
        std::min<std::uint64_t>(mapping_.size(), file_size) - std::min(offset_, file_size);
    size_ = static_cast<std::size_t>(std::min<std::uint64_t>(size_, held));
    return size_;
}

StreamEnd InputBytes::read_stream(const Input& input, std::uint64_t offset, std::size_t most) {
    mapping_.unmap();
    offset_ = offset;
    const StreamEnd end = brikk::read_stream(input.file, area_, size_, most);
    changed_at_read_ = !still_holds(input, offset_ + size_);
    return end;
}

bool InputBytes::unchanged(const Input& input) const {
    return mapped() ? still_holds(input, offset_ + size_) : !changed_at_read_;
}

std::span<const std::uint8_t> InputBytes::bytes() const {
    if (mapped()) {
        return {mapping_.data() + offset_, size_};
    }
    return {area_.data(), size_};
}

bool OutputRoom::allocate(const Plan& plan) {
    discard();
    const std::size_t size = plan.figures.output_size;
    size_ = size;
    const bool scratch = plan.output == Backing::scratch;
    if (plan.output != Backing::memory && size > 0) {
        const int rw = reopen_for_reading_and_writing(output_.get());
        if (rw >= 0) {
            auto& in_place = state_.emplace<InPlace>(rw, plan.output_reserved, scratch);
            // From here the output is the room: what it held goes, under
            // the guard. (Where it cannot be emptied, the room is memory and
            // the store reports it.)
            // Every change from the mapping to the final length is another
            // process's: stores through the mapping raise none. (One made
            // before it is written over by the call or cut off with the
            // rest.) An output that cannot be watched is not written in
            // place: another process's overwrite would go unseen.
            if (empty_earlier(rw) && reserve(rw, in_place.reserved) &&
                (scratch ? mapping_.map_repeated(rw, size)
                         : mapping_.map(rw, size, PROT_READ | PROT_WRITE)) &&
                in_place.watch.start(rw)) {
                data_ = mapping_.data();
                return true;
            }
            // No room, no mapping or no watch: the output is empty (again),
            // and memory it is.
            mapping_.unmap();
            if (ftruncate(rw, 0) != 0) {
                // Left at its reserved length: closed, and written from memory.
            }
            state_.emplace<std::monostate>();
            ::close(rw);
        }
    }
    if (!area_.allocate(size, plan.output_fill)) {
        return false;
    }
    data_ = area_.data();
    return true;
}

Backing OutputRoom::backing() const {
    const auto* in_place = std::get_if<InPlace>(&state_);
    if (in_place == nullptr) {
        return Backing::memory;
    }
    return in_place->scratch ? Backing::scratch : Backing::mapped;
}

bool OutputRoom::at_reserved_length() const {
    const auto* in_place = std::get_if<InPlace>(&state_);
    return in_place != nullptr && length_of(in_place->fd) == static_cast<off_t>(in_place->reserved);
}

bool OutputRoom::store(std::size_t length) {
    if (auto* in_place = std::get_if<InPlace>(&state_)) {
        if (in_place->scratch) {
            discard();
            return false;  // not the output: never stored
        }
        return give_back(*in_place, length);
    }
    const int fd = output_.get();
    if (!S_ISREG(mode_of(fd))) {
        // A FIFO or a device: its reader or the device takes the bytes as
        // they come; an ending signal ends the run as it would anyway.
        return write_all(fd, data_, length);
    }
    auto& written = state_.emplace<WrittenFromMemory>(length);
    if (!write_in_steps(fd, written.held, length)) {
        state_.emplace<std::monostate>();
        return false;
    }
    written.after_write = stamp_of(fd);
    return true;
}

bool OutputRoom::write_in_steps(int fd, const HeldSignals& held, std::size_t length) {
    for (std::size_t done = 0;;) {
        // A signal that came before anything was emptied leaves the output
        // as it was; one that came after, empty.
        if (held.pending()) {
            if (done > 0) {
                empty(fd);
            }
            return false;
        }
        if (!empty_earlier(fd)) {
            return false;
        }
        if (done == length) {
            return true;
        }
        const std::size_t step = std::min(kWriteStep, length - done);
        if (!write_all(fd, data_ + done, step)) {
            // A failed write leaves what it wrote, unless an ending signal
            // came meanwhile: then the output is emptied before it ends
            // the run.
            if (held.pending()) {
                empty(fd);
            }
            return false;
        }
        done += step;
    }
}

bool OutputRoom::empty_earlier(int fd) {
    if (holds_earlier_) {
        if (ftruncate(fd, 0) != 0) {
            return false;
        }
        holds_earlier_ = false;
    }
    return true;
}

bool OutputRoom::leave_empty() {
    discard();
    return empty_earlier(output_.get());
}

bool OutputRoom::close() {
    // Emptied before its write, a regular output written from memory holds
    // the run's write alone: its length and times have not moved since the
    // write, and it has the length written. Otherwise another process wrote
    // to it, cut it or grew it meanwhile: it is emptied, and the close
    // fails. So is one whose run an ending signal is waiting to end; the
    // signal does so once they are let go, after the close.
    auto* written = std::get_if<WrittenFromMemory>(&state_);
    if (written != nullptr) {
        const auto now = stamp_of(output_.get());
        const bool whole = now && written->after_write && *now == *written->after_write &&
                           now->size == written->stored;
        if (!whole || written->held.pending()) {
            empty(output_.get());
            (void)output_.close();
            state_.emplace<std::monostate>();
            return false;
        }
    }
    const bool closed = output_.close();
    // Only now, closed at its final length, may a signal end the process
    // without emptying it.
    if (written != nullptr) {
        state_.emplace<std::monostate>();
    }
    return closed;
}

void OutputRoom::empty(int fd) {
    if (ftruncate(fd, 0) != 0) {
        // The run fails either way; nothing more can be done.
    }
}

void OutputRoom::discard() {
    if (auto* in_place = std::get_if<InPlace>(&state_)) {
        (void)give_back(*in_place, 0);
    }
}

bool OutputRoom::give_back(InPlace& in_place, std::size_t length) {
    mapping_.unmap();
    // Another process that changed the output while it was mapped (wrote
    // to it, cut it, grew it, punched a hole in it) has changed what this
    // run wrote: it is not made whole again by setting the length. Read
    // before the run's own cut, which the watch would report too.
    const int fd = in_place.fd;
    const bool kept =
        !in_place.watch.saw_change() && length_of(fd) == static_cast<off_t>(in_place.reserved);
    in_place.watch.stop();
    const bool set = kept && ftruncate(fd, static_cast<off_t>(length)) == 0;
    if (!set) {
        if (ftruncate(fd, 0) != 0) {
            // The store reports the failure; the output could not be emptied.
        }
    }
    // Only now, with the output at its final length, may a signal end the
    // process without emptying it.
    state_.emplace<std::monostate>();
    ::close(fd);
    data_ = nullptr;
    size_ = 0;
    return set;
}

}  // namespace brikk
