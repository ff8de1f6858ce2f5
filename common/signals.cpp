// SPDX-License-Identifier: GPL-2.0-or-later
// Signal dispositions, and the guard that empties a mapped output before a
// signal ends the process.
#include "signals.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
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

constexpr int kMaxSignal = 65;
std::atomic<int> output_fd{-1};
std::array<struct sigaction, kMaxSignal> saved{};
std::array<bool, kMaxSignal> caught{};

extern "C" void on_ending_signal(int signal, siginfo_t* info, void* /*context*/) {
    const int fd = output_fd.exchange(-1);
    if (fd >= 0) {
        (void)ftruncate(fd, 0);
    }
    if (signal > 0 && signal < kMaxSignal && caught[static_cast<std::size_t>(signal)]) {
        sigaction(signal, &saved[static_cast<std::size_t>(signal)], nullptr);
    }
    if (!raised_by_an_instruction(signal, info)) {
        // Blocked while this handler runs, the signal arrives as it returns.
        (void)raise(signal);
    }
}

template <class Each>
void for_each_ending_signal(Each each) {
    for (int signal : kFixedSignals) {
        each(signal);
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX && signal < kMaxSignal; ++signal) {
        each(signal);
    }
}

}  // namespace

void ignore_file_size_signal() { (void)std::signal(SIGXFSZ, SIG_IGN); }

EmptyOnSignal::EmptyOnSignal(int fd) {
    output_fd = fd;
    struct sigaction action {};
    action.sa_sigaction = on_ending_signal;
    action.sa_flags = SA_SIGINFO;
    // Each signal blocks the others while the file is emptied.
    sigemptyset(&action.sa_mask);
    for_each_ending_signal([&](int signal) { sigaddset(&action.sa_mask, signal); });
    for_each_ending_signal([&](int signal) {
        const auto index = static_cast<std::size_t>(signal);
        struct sigaction current {};
        caught[index] = false;
        // A signal the caller ignores (nohup, a background job) stays ignored.
        if (sigaction(signal, nullptr, &current) != 0 ||
            ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN)) {
            return;
        }
        caught[index] = sigaction(signal, &action, &saved[index]) == 0;
    });
}

EmptyOnSignal::~EmptyOnSignal() {
    // The file is the run's from here on: no handler may empty it.
    output_fd = -1;
    for_each_ending_signal([](int signal) {
        const auto index = static_cast<std::size_t>(signal);
        if (caught[index]) {
            sigaction(signal, &saved[index], nullptr);
            caught[index] = false;
        }
    });
}

}  // namespace brikk
