// SPDX-License-Identifier: GPL-2.0-or-later
// Watches for changes to a file, through inotify.
#include "watch.hpp"

#include "brikk_config.hpp"

#if BRIKK_LINUX
#include <sys/inotify.h>
#endif
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace brikk {

// Stopping first also clears the old answer, so a failed start leaves no descriptor and
// saw_change() then gives false: only the result returned here tells "no watch" from "no change".
bool ChangeWatch::start(int fd) {
    stop();
#if !BRIKK_LINUX
    (void)fd;  // no change notification
    return false;
#else
    // Non-blocking, because saw_change() reads until nothing is left; a blocking read would hang
    // there on an unchanged file.
    const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watcher < 0) {
        return false;
    }
    char self[32];
    (void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (inotify_add_watch(watcher, self, IN_MODIFY) < 0) {
        ::close(watcher);
        return false;
    }
    fd_ = watcher;
    return true;
#endif
}

void ChangeWatch::stop() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    changed_ = false;
}

// Reading takes the events off the queue, so the answer is kept in changed_ for later calls.
bool ChangeWatch::saw_change() const {
    if (changed_ || fd_ < 0) {
        return changed_;
    }
#if BRIKK_LINUX
    // The events waiting: any modification, or a queue that overflowed.
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t got = read(fd_, events, sizeof events);
        if (got <= 0) {
            return changed_;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event{};
            std::memcpy(&event, events + at, sizeof event);
            // An overflowed queue has dropped events, so it counts as a change.
            if ((event.mask & (IN_MODIFY | IN_Q_OVERFLOW)) != 0) {
                changed_ = true;
            }
            // Records vary in length: a 16-byte header with len 0 moves on by 16.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
#else
    return changed_;
#endif
}

}  // namespace brikk
