// SPDX-License-Identifier: GPL-2.0-or-later
// The helper: a thread that brings a call's pages in ahead of it.
//
// On some virtual machines the first touch of every page costs an exit to
// the host. While the library call runs on the calling thread, the helper
// pays that cost on another CPU: it brings the input's pages in, and the
// output's at most a few MiB past what the call has written.
//
// Contract:
// - What it touches: only the two spans it is given, which the run's plan
//   sizes. It reads input pages; the output's it has the kernel map
//   (MADV_POPULATE_WRITE), and it learns how far the call has written from
//   words the kernel copies for it (process_vm_readv), so it never loads or
//   stores a byte the call writes. It walks them kHelperStep bytes at a
//   time, and the output at most kHelperLead bytes past what the call has
//   written. Where the kernel cannot populate (before 5.14) or refuses the
//   copy (a sandbox), it leaves the rest of the output to the call. Keeping
//   to what the call has written, not to the input's pace, costs no time and
//   keeps brikk's output small in memory: on bench's tar its peak resident
//   memory is 163 MB, 250 MB in step with the input (developers.md's row
//   "the helper's look").
// - Signals: it blocks every signal the C library lets it block except
//   those a faulting instruction raises (SIGBUS, SIGSEGV, SIGILL, SIGFPE,
//   SIGTRAP), so an interrupt is handled by the thread that runs the call;
//   a SIGBUS that a process sends may still land on it, and ends the run as
//   on any thread. Its own touches run under the fault guard when one is
//   up, and a page it cannot have only stops it.
// - Lifetime: it starts when constructed and is joined before the
//   destructor returns. Whether it is made at all is the run's plan;
//   without it the call meets each page itself.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "memory.hpp"

namespace brikk {

class Helper {
public:
    // Starts bringing in `input` and `output`, the output at most
    // kHelperLead bytes past what the call has written; or, `input_from_end`
    // (a scratch room, whose output is left to the call), the input alone
    // from its end, while the call takes it from its start.
    Helper(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
           bool input_from_end);
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper();

    // False when the thread could not be started.
    [[nodiscard]] bool started() const { return started_; }

    // Waits until the helper has brought in its first pages, so that the
    // call does not start out racing it for the same ones.
    void wait_for_start() const;

private:
    static void* start(void* self);
    void walk();
    bool bring_in(const std::uint8_t* base, std::size_t from, std::size_t to, Access access);
    [[nodiscard]] std::size_t written_front(std::size_t known, std::size_t needed,
                                            std::size_t brought_in);

    std::span<const std::uint8_t> input_;
    std::span<std::uint8_t> output_;
    bool input_from_end_ = false;
    bool populate_works_ = true;
    bool look_works_ = true;
    pid_t pid_ = getpid();
    std::atomic<bool> stop_{false};
    std::atomic<bool> ahead_{false};
    pthread_t thread_{};
    bool started_ = false;
};

}  // namespace brikk
