// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's word on changes to a file: a watch (inotify) for
// modifications of its data or length, whichever process makes them. It
// serves a mapped output, whose times the run's own stores move, so that
// the output's times cannot tell another process's change from the run's;
// an input is checked by its length and times instead (see still_holds).
//
// Contract:
// - A watch is set on the file open as a descriptor (through /proc/self/fd),
//   never by the name it was opened with, and sees every change made
//   through any name of that file on this system: writes, truncation (also
//   to the same length), fallocate and punched holes.
// - It does not see stores through another process's shared mapping, nor
//   changes made through another name on a stacked (overlay) or network
//   file system. Where a watch cannot be had (the per-user limit of watch
//   instances, a sandbox that refuses inotify, or a system without it),
//   start() says so, and the output is not written in place.
// - The run's own changes count too: a watch is started after the run's
//   last change of its own and read before its next one.
// - Cost: closing an instance that still holds a mark can wait for the
//   kernel's grace period (milliseconds). Only an output written in place
//   is watched, by one instance, which is read and closed (stop()) just
//   before the output's final cut.
#pragma once

namespace brikk {

class ChangeWatch {
public:
    ChangeWatch() = default;
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;
    ~ChangeWatch() { stop(); }

    // Starts watching the file open as `fd`, in place of any before; false
    // when no watch can be had.
    [[nodiscard]] bool start(int fd);
    // Stops watching.
    void stop();

    // True when the file's data or length has been changed since start();
    // once true, stays true.
    [[nodiscard]] bool saw_change() const;

private:
    int fd_ = -1;
    mutable bool changed_ = false;
};

}  // namespace brikk
