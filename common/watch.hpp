// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's word on changes to a file: a watch (inotify) for
// modifications of its data or length, whichever process makes them.
//
// Contract:
// - A watch is set on the file open as a descriptor (through /proc/self/fd),
//   never by the name it was opened with, and sees every change made
//   through any name of that file on this system: writes, truncation (also
//   to the same length), fallocate and punched holes.
// - It does not see stores through another process's shared mapping, nor
//   changes made through another name on a stacked (overlay) or network
//   file system. Where a watch cannot be had (the per-user limit of watch
//   instances, or a system without them), it reports no change, and the
//   checks on size and time stamps are all there is.
// - The run's own changes count too: a watch is started after the run's
//   last change of its own and read before its next one.
#pragma once

namespace brikk {

class ChangeWatch {
public:
    ChangeWatch() = default;
    ChangeWatch(ChangeWatch&& other) noexcept;
    ChangeWatch& operator=(ChangeWatch&& other) noexcept;
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;
    ~ChangeWatch() { stop(); }

    // Starts watching the file open as `fd`, in place of any before.
    void start(int fd);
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
