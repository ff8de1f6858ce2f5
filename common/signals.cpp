// SPDX-License-Identifier: GPL-2.0-or-later
// Signal dispositions, and the guard that empties a mapped output before a
// signal ends the process.
#include "signals.hpp"

#if BRIKK_LINUX
#include <sys/syscall.h>
#endif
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

// The kernel's first real-time signal. The C library keeps those between
// it and SIGRTMIN for its own threads (32: cancellation, 33: changing the
// ids of every thread); its sigaction and sigaddset refuse them, yet they
// end a process by default like any other.
constexpr int kKernelRealTimeMin = 32;

// Signals that a faulting instruction raises: when the kernel sent one, the
// handler returns and the instruction faults again under the previous
// disposition, which then sees the real fault.
bool raised_by_an_instruction(int signal, const siginfo_t* info) {
    return (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE ||
            signal == SIGTRAP || signal == SIGSYS) &&
           info->si_code > 0;
}

constexpr int kMaxSignal = 65;

#if BRIKK_LINUX
// A signal set as the kernel takes it: one bit a signal, 1 to 64.
using KernelMask = std::uint64_t;
constexpr KernelMask bit(int signal) { return KernelMask{1} << (signal - 1); }

void set_thread_mask(int how, const KernelMask* mask, KernelMask* previous) {
    (void)syscall(SYS_rt_sigprocmask, how, mask, previous, sizeof(KernelMask));
}

// The kernel's own sigaction record, for the signals the C library will not
// set: read from one of ours that it did set, so that the flags and the
// return trampoline are the C library's own.
#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool kCanTakeReservedSignals = true;
#else
constexpr bool kCanTakeReservedSignals = false;
#endif
struct KernelAction {
    void* handler = nullptr;  // SIG_DFL is null
    unsigned long flags = 0;
    void* restorer = nullptr;
    KernelMask mask = 0;
};

bool kernel_action(int signal, const KernelAction* action, KernelAction* previous) {
    return syscall(SYS_rt_sigaction, signal, action, previous, sizeof(KernelMask)) == 0;
}

// How each reserved signal was handled before the guard took it over, and
// the handler as the kernel's record holds it.
std::array<KernelAction, kMaxSignal> saved_raw{};
void* our_handler = nullptr;

// Sends `signal` to the calling thread, the C library's reserved ones too
// (raise() refuses them).
void send_to_this_thread(int signal) {
    (void)syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signal);
}
#else
void send_to_this_thread(int signal) { (void)raise(signal); }
#endif

std::atomic<int> output_fd{-1};

// How each signal was handled before the guard took it over. `saved` and
// `saved_raw` are filled before `caught` is set, and `caught` is set before
// the handler goes in, so the handler always finds what to put back.
std::array<struct sigaction, kMaxSignal> saved{};
std::array<std::atomic<bool>, kMaxSignal> caught{};
std::array<bool, kMaxSignal> reserved{};  // taken over through the kernel's record

void (*disposition_hook)(int) = nullptr;

void put_back(int signal) {
    const auto index = static_cast<std::size_t>(signal);
#if BRIKK_LINUX
    if (reserved[index]) {
        (void)kernel_action(signal, &saved_raw[index], nullptr);
        return;
    }
#endif
    (void)sigaction(signal, &saved[index], nullptr);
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
        send_to_this_thread(signal);
    }
}

// True when the reserved `signal` still has the handler the guard set.
bool still_ours(int signal) {
#if BRIKK_LINUX
    KernelAction current{};
    return kernel_action(signal, nullptr, &current) && current.handler == our_handler;
#else
    (void)signal;
    return false;
#endif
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

#if BRIKK_LINUX
KernelMask every_ending_signal() {
    KernelMask mask = 0;
    for_each_ending_signal([&](int signal) { mask |= bit(signal); });
    for (int signal = kKernelRealTimeMin; signal < SIGRTMIN; ++signal) {
        mask |= bit(signal);
    }
    return mask;
}

// While alive, no ending signal is delivered to the calling thread; one that
// arrives meanwhile waits and is delivered when the mask is put back.
class HeldSignals {
public:
    HeldSignals() {
        const KernelMask all = every_ending_signal();
        set_thread_mask(SIG_BLOCK, &all, &previous_);
    }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    ~HeldSignals() { set_thread_mask(SIG_SETMASK, &previous_, nullptr); }

private:
    KernelMask previous_ = 0;
};

// Takes over the C library's reserved signals that are at their default
// (ending the process), with the same record as `model`, which the guard
// set through the C library. One that has a handler is left to it: the
// C library's handlers ignore what other processes send.
void take_reserved_signals(int model) {
    KernelAction ours{};
    if (!kCanTakeReservedSignals || model == 0 || !kernel_action(model, nullptr, &ours)) {
        return;
    }
    ours.mask |= every_ending_signal();
    our_handler = ours.handler;
    for (int signal = kKernelRealTimeMin; signal < SIGRTMIN && signal < kMaxSignal; ++signal) {
        const auto index = static_cast<std::size_t>(signal);
        if (!kernel_action(signal, nullptr, &saved_raw[index]) ||
            saved_raw[index].handler != nullptr) {
            continue;
        }
        reserved[index] = true;
        caught[index] = true;
        if (!kernel_action(signal, &ours, nullptr)) {
            caught[index] = false;
            reserved[index] = false;
        }
        if (disposition_hook != nullptr) {
            disposition_hook(signal);
        }
    }
}
#else
// Without the kernel's raw interface, the calling thread's signal mask.
class HeldSignals {
public:
    HeldSignals() {
        sigset_t all;
        sigemptyset(&all);
        for_each_ending_signal([&](int signal) { sigaddset(&all, signal); });
        pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_{};
};

void take_reserved_signals(int /*model*/) {}
#endif

}  // namespace

void ignore_file_size_signal() { (void)std::signal(SIGXFSZ, SIG_IGN); }

void set_disposition_hook(void (*hook)(int signal)) { disposition_hook = hook; }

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
    int model = 0;
    for_each_ending_signal([&](int signal) {
        const auto index = static_cast<std::size_t>(signal);
        reserved[index] = false;
        // A signal the caller ignores (nohup, a background job) stays ignored.
        if (sigaction(signal, nullptr, &saved[index]) != 0 ||
            ((saved[index].sa_flags & SA_SIGINFO) == 0 && saved[index].sa_handler == SIG_IGN)) {
            return;
        }
        caught[index] = true;
        if (sigaction(signal, &action, nullptr) != 0) {
            caught[index] = false;
        } else if (model == 0) {
            model = signal;
        }
        if (disposition_hook != nullptr) {
            disposition_hook(signal);
        }
    });
    take_reserved_signals(model);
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
        // A reserved signal the C library has taken since (its first
        // thread sets a handler for one) stays the C library's.
        if (!reserved[index] || still_ours(signal)) {
            put_back(signal);
        }
        caught[index] = false;
        reserved[index] = false;
        if (disposition_hook != nullptr) {
            disposition_hook(signal);
        }
    }
}

}  // namespace brikk
