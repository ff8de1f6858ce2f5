// SPDX-License-Identifier: GPL-2.0-or-later
// Signal dispositions, and the guard that empties a mapped output before a
// signal ends the process.
#include "signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>

namespace brikk {
namespace {

// The signals whose default action ends the process, with or without a core
// dump, less SIGKILL and SIGSTOP (they cannot be caught). The real-time
// signals are added at run time.
constexpr int kFixedSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// Signals that a faulting instruction raises: when the kernel sent one, the
// handler returns and the instruction faults again under the previous
// disposition, which then sees the real fault.
bool raised_by_an_instruction(int signal, const siginfo_t* info) {
    return (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE ||
            signal == SIGTRAP || signal == SIGSYS) &&
           info->si_code > 0;
}

// One past the highest signal number, as the system bounds them (65 on
// most Linux systems, 128 on MIPS).
#if defined(_NSIG)
constexpr int kMaxSignal = _NSIG;
#else
constexpr int kMaxSignal = NSIG;
#endif

std::atomic<int> output_fd{-1};

// How each signal was handled before the guard took it over. `saved` is
// filled before `caught` is set, and `caught` is set before the handler goes
// in, so the handler always finds what to put back.
std::array<struct sigaction, kMaxSignal> saved{};
std::array<std::atomic<bool>, kMaxSignal> caught{};

#if BRIKK_TEST_HOOKS
void (*disposition_hook)(int) = nullptr;
#endif

// Tests: told of each disposition changed, with its signal.
void disposition_changed([[maybe_unused]] int signal) {
#if BRIKK_TEST_HOOKS
    if (disposition_hook != nullptr) {
        disposition_hook(signal);
    }
#endif
}

void put_back(int signal) {
    (void)sigaction(signal, &saved[static_cast<std::size_t>(signal)], nullptr);
}

extern "C" void on_ending_signal(int signal, siginfo_t* info, void* /*context*/) {
    const int fd = output_fd.exchange(-1);
    if (fd >= 0) {
        if (ftruncate(fd, 0) != 0) {
            // Nothing more can be done here: the signal ends the run.
        }
    }
    if (signal > 0 && signal < kMaxSignal && caught[static_cast<std::size_t>(signal)]) {
        put_back(signal);
    }
    if (!raised_by_an_instruction(signal, info)) {
        // Blocked while this handler runs, the signal arrives as it returns,
        // on this thread.
        (void)raise(signal);
    }
}

template <class Each>
void for_each_ending_signal(Each each) {
    for (int signal : kFixedSignals) {
        each(signal);
    }
#ifdef SIGRTMIN
    for (int signal = SIGRTMIN; signal <= SIGRTMAX && signal < kMaxSignal; ++signal) {
        each(signal);
    }
#endif
}

}  // namespace

void ignore_file_size_signal() { (void)std::signal(SIGXFSZ, SIG_IGN); }

HeldSignals::HeldSignals() {
    sigset_t all;
    sigemptyset(&all);
    for_each_ending_signal([&](int signal) { sigaddset(&all, signal); });
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
}

HeldSignals::~HeldSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

bool HeldSignals::pending() const {
    sigset_t waiting;
    if (sigpending(&waiting) != 0) {
        return false;
    }
    // A held signal waits even where it is ignored (SIGXFSZ, which main()
    // ignores, or one the caller ignores), and one the caller blocked stays
    // blocked when these go: neither ends anything.
    bool any = false;
    for_each_ending_signal([&](int signal) {
        struct sigaction action {};
        any = any || (sigismember(&waiting, signal) == 1 && sigismember(&previous_, signal) == 0 &&
                      sigaction(signal, nullptr, &action) == 0 &&
                      ((action.sa_flags & SA_SIGINFO) != 0 || action.sa_handler != SIG_IGN));
    });
    return any;
}

#if BRIKK_TEST_HOOKS
void set_disposition_hook(void (*hook)(int signal)) { disposition_hook = hook; }
#endif

EmptyOnSignal::EmptyOnSignal(int fd) {
    // Nothing is delivered to this thread until every handler is in place.
    const HeldSignals held;
    output_fd = fd;
    struct sigaction action {};
    action.sa_sigaction = on_ending_signal;
    action.sa_flags = SA_SIGINFO;
    // Each signal blocks the others while the file is emptied.
    sigemptyset(&action.sa_mask);
    for_each_ending_signal([&](int signal) { sigaddset(&action.sa_mask, signal); });
    for_each_ending_signal([&](int signal) {
        const auto index = static_cast<std::size_t>(signal);
        // A signal the caller ignores (nohup, a background job) stays ignored.
        if (sigaction(signal, nullptr, &saved[index]) != 0 ||
            ((saved[index].sa_flags & SA_SIGINFO) == 0 && saved[index].sa_handler == SIG_IGN)) {
            return;
        }
        caught[index] = true;
        if (sigaction(signal, &action, nullptr) != 0) {
            caught[index] = false;
        }
        disposition_changed(signal);
    });
}

EmptyOnSignal::~EmptyOnSignal() {
    // A signal that arrives while the handlers are taken away waits, and
    // then ends the process under the disposition it found.
    const HeldSignals held;
    // The file is the run's from here on: no handler may empty it.
    output_fd = -1;
    for (std::size_t index = 1; index < caught.size(); ++index) {
        if (!caught[index]) {
            continue;
        }
        const int signal = static_cast<int>(index);
        put_back(signal);
        caught[index] = false;
        disposition_changed(signal);
    }
}

}  // namespace brikk
