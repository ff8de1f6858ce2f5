// SPDX-License-Identifier: GPL-2.0-or-later
// Signal dispositions and masks: the file-size signal; the signals that end
// the process, held back while a step must not be left half done or while
// an output written from memory goes out (HeldSignals); and the handlers
// that empty an output mapped at its full, unfinished length before such a
// signal ends the process (EmptyOnSignal).
//
// Contract: the programs' main() sets the file-size signal once. A signal
// that the caller blocked when the run started stays blocked in every
// thread, and one it ignored stays ignored: neither ends, fails or empties
// anything. An EmptyOnSignal is held by an output in place for as long as
// the output's length is not its final one; only one is alive at a time in
// a process. Its handler
// is async-signal-safe: it empties the file with ftruncate, puts the
// signal's previous disposition back and lets the signal end the process as
// it would have. While a fault guard is up it owns SIGBUS and passes every
// SIGBUS that no access raised on to this handler.
//
// The guard is never half in place: while the handlers are put in place or
// taken away, the ending signals are held back from the calling thread, and
// each signal's previous disposition is recorded before its handler goes
// in. One that arrives while they are put in place is delivered once they
// all are (the output is emptied); one that arrives while they are taken
// away, once they all are gone (the output is at its final length).
//
// Signals 32 and 33 (on glibc; those from the kernel's first real-time
// signal up to SIGRTMIN) are the C library's own: its sigaction refuses
// them, and the guard leaves them to it. Like SIGKILL, one that ends the
// run (by default they end a process; the C library ignores a 33 that
// another process sends once the process has ever created a thread) can
// leave the output
// at its full length with bytes that are not the result; the run then has
// no exit status, which is why scripts trust the status.
#pragma once

#include <csignal>

#include "brikk_config.hpp"

namespace brikk {

// Writes past the file-size limit (ulimit -f) then fail as short writes and
// are reported, instead of killing the process.
void ignore_file_size_signal();

#if BRIKK_TEST_HOOKS
// Tests: called after each signal's disposition is changed while the guard
// is put in place or taken away, with that signal; nullptr for none.
void set_disposition_hook(void (*hook)(int signal));
#endif

// While alive, no ending signal is delivered to the calling thread; one that
// arrives meanwhile waits and is delivered when it goes. For steps that must
// not be left half done (a file changed and put back), and for an output
// written from memory, which costs three system calls instead of the
// guard's two for each signal (developers.md's row "held signals": a run
// of 45 KB took 0.93 to 0.94 of the time with the guard's handlers): the
// output is emptied before they go when pending() says one arrived that
// will end the run.
class HeldSignals {
public:
    HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    ~HeldSignals();

    // Whether an ending signal is waiting that will be delivered when they
    // go: not ignored, and not one that the thread had blocked before (a
    // caller's blocked signal stays blocked and pending, and ends nothing).
    // SIGKILL cannot be held.
    [[nodiscard]] bool pending() const;

private:
    sigset_t previous_{};
};

// While alive, every signal whose default action ends the process (all but
// SIGKILL and SIGSTOP, which cannot be caught) first empties the file open
// as `fd`, in whichever thread it lands. A signal that is ignored when the
// guard is made stays ignored, and one that the caller blocked stays
// blocked, so it is never delivered; one with a handler of the process's
// own still reaches that handler, after the file is emptied. A signal that
// a faulting access raised (SIGSEGV, SIGBUS, ... with si_code > 0) returns
// to the access, which faults again under the previous disposition.
class EmptyOnSignal {
public:
    explicit EmptyOnSignal(int fd);
    EmptyOnSignal(const EmptyOnSignal&) = delete;
    EmptyOnSignal& operator=(const EmptyOnSignal&) = delete;
    ~EmptyOnSignal();
};

}  // namespace brikk
