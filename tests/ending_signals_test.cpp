// SPDX-License-Identifier: GPL-2.0-or-later
// The output's guard against ending signals together with the fault guard,
// in a child process each: a SIGBUS that a process sends is no lost page,
// and empties the output like every other ending signal, whether a guarded
// call is under way or not and in whichever thread it lands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "child.hpp"
#include "fault_guard.hpp"
#include "platform.hpp"
#include "scratch.hpp"
#include "signals.hpp"

namespace brikk::test {
namespace {

namespace fs = std::filesystem;

// Sends `signal` to the calling thread, as raise() does, for the C
// library's reserved signals too (raise() refuses them).
void send_to_this_thread(int signal) {
    (void)syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signal);
}

void* wait_forever(void* /*unused*/) {
    for (;;) {
        pause();
    }
}

// How the signal is sent.
enum class Sender { kill, sigqueue, kill_to_another_thread };

void send_bus_error(Sender sender) {
    switch (sender) {
        case Sender::kill:
            (void)kill(getpid(), SIGBUS);
            break;
        case Sender::sigqueue:
            (void)sigqueue(getpid(), SIGBUS, sigval{});
            break;
        case Sender::kill_to_another_thread: {
            // This thread blocks it, so the process's signal goes to the
            // other one, as it may to the helper thread.
            sigset_t bus;
            sigemptyset(&bus);
            sigaddset(&bus, SIGBUS);
            pthread_t other{};
            (void)pthread_create(&other, nullptr, wait_forever, nullptr);
            pthread_sigmask(SIG_BLOCK, &bus, nullptr);
            (void)kill(getpid(), SIGBUS);
            // The other thread takes it and ends the process; one that never
            // did would be reported as a child that hung.
            for (;;) {
                pause();
            }
        }
    }
}

TEST(EndingSignals, ASentBusErrorEmptiesTheOutputBeforeDuringAndAfterTheCall) {
    ScratchFolder folder;
    const fs::path output = folder / "out.bin";
    const fs::path input = folder / "in.bin";
    write_file(input, Bytes(64 * kKiB, 'i'));
    constexpr off_t kReserved = 1 << 20;

    const struct {
        const char* what;
        Sender sender;
        bool in_call;  // inside a guarded call, under the fault guard
        bool ignored;  // SIGBUS ignored by the caller, as nohup leaves others
    } cases[] = {
        // clang-format off
        {"no call under way (before or after it), kill", Sender::kill, false, false},
        {"no call under way, sigqueue", Sender::sigqueue, false, false},
        {"no call under way, landing on another thread", Sender::kill_to_another_thread, false, false},
        {"inside the call, kill", Sender::kill, true, false},
        {"inside the call, sigqueue", Sender::sigqueue, true, false},
        {"inside the call, landing on another thread", Sender::kill_to_another_thread, true, false},
        {"no call under way, ignored", Sender::kill, false, true},
        {"inside the call, ignored", Sender::kill, true, true},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildEnd end = in_child([&] {
            if (c.ignored) {
                (void)std::signal(SIGBUS, SIG_IGN);
            }
            const int fd = open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            const int in = open(input.c_str(), O_RDONLY);
            if (fd < 0 || in < 0 || ftruncate(fd, kReserved) != 0) {
                _exit(100);
            }
            auto* mapped = static_cast<std::uint8_t*>(
                mmap(nullptr, kReserved, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            auto* source =
                static_cast<std::uint8_t*>(mmap(nullptr, 64 * kKiB, PROT_READ, MAP_SHARED, in, 0));
            if (mapped == MAP_FAILED || source == MAP_FAILED) {
                _exit(101);
            }
            const EmptyOnSignal empty_on_signal(fd);
            if (!c.in_call) {
                send_bus_error(c.sender);
                _exit(0);
            }
            const FaultGuard guard({source, 64 * kKiB}, {mapped, kReserved});
            const Fault fault = guarded([&] { send_bus_error(c.sender); });
            _exit(fault == Fault::none ? 0 : 102);
        });
        if (c.ignored) {
            EXPECT_EQ(end.status, 0) << "ended by signal " << end.signal;
            EXPECT_EQ(fs::file_size(output), static_cast<std::uintmax_t>(kReserved));
        } else {
            EXPECT_EQ(end.signal, SIGBUS) << "exit status " << end.status;
            EXPECT_EQ(fs::file_size(output), 0u);
        }
    }
}

// The signal the hook sends, and after which signal's change of disposition.
int hook_sends = 0;
int hook_after = 0;

void send_when_reached(int changed) {
    if (changed == hook_after) {
        send_to_this_thread(hook_sends);
    }
}

TEST(EndingSignals, OneThatArrivesWhileTheGuardIsPutInPlaceOrTakenAwayEndsTheRunOnce) {
    // Each row sends its signal right after one disposition has changed,
    // from inside the guard's making or unmaking. Arriving while it is put
    // in place, the signal ends the run with the output emptied; while it
    // is taken away (the output already at its final length), with the
    // output complete. Never a hang, never a run that goes on.
    ScratchFolder folder;
    const fs::path output = folder / "out.bin";
    constexpr off_t kReserved = 1 << 20;
    constexpr off_t kFinal = 1000;

    const struct {
        const char* what;
        int sends;
        int after;  // the signal whose disposition has just changed
        bool while_taken_away;
    } cases[] = {
        // clang-format off
        {"SIGTERM, right after its own handler went in", SIGTERM, SIGTERM, false},
        {"SIGALRM, right after its own handler went in", SIGALRM, SIGALRM, false},
        {"SIGBUS, right after its own handler went in", SIGBUS, SIGBUS, false},
        {"SIGRTMIN + 6, right after its own handler went in", SIGRTMIN + 6, SIGRTMIN + 6, false},
        {"SIGTERM, before its own handler went in", SIGTERM, SIGHUP, false},
        {"SIGTERM, right after its handler was taken away", SIGTERM, SIGTERM, true},
        {"SIGTERM, before its handler was taken away", SIGTERM, SIGHUP, true},
        {"SIGRTMIN + 6, right after its handler was taken away", SIGRTMIN + 6, SIGRTMIN + 6, true},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildEnd end = in_child([&] {
            const int fd = open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) {
                _exit(100);
            }
            hook_sends = c.sends;
            hook_after = c.after;
            if (!c.while_taken_away) {
                set_disposition_hook(send_when_reached);
            }
            {
                const EmptyOnSignal empty_on_signal(fd);
                if (ftruncate(fd, kReserved) != 0) {
                    _exit(101);
                }
                // The run's own final length, set before the guard goes.
                if (ftruncate(fd, kFinal) != 0) {
                    _exit(102);
                }
                set_disposition_hook(send_when_reached);
            }
            _exit(0);
        });
        EXPECT_FALSE(end.hung);
        EXPECT_EQ(end.signal, c.sends) << "exit status " << end.status;
        EXPECT_EQ(fs::file_size(output), c.while_taken_away ? kFinal : 0);
    }
}

TEST(EndingSignals, TheCLibrarysReservedSignalsAreLeftToTheCLibrary) {
    SKIP_IN_PORTABLE_BUILD("the C library's reserved signals");
    // 32 and 33 end a process by default, and the C library refuses to set
    // them: the guard leaves them alone. One that ends the process leaves
    // the output as it was (no exit status, as after SIGKILL); once a
    // thread has been started, the C library's handler for 33 ignores what
    // another process sends, and the process goes on.
    ScratchFolder folder;
    const fs::path output = folder / "out.bin";
    constexpr off_t kReserved = 1 << 20;
    const struct {
        const char* what;
        int signal;
        bool thread_started;
        bool ends;
    } cases[] = {
        {"32", 32, false, true},
        {"33", 33, false, true},
        {"32, after a thread", 32, true, true},
        {"33, after a thread", 33, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildEnd end = in_child([&] {
            // As a process that never started a thread has them: a thread
            // that an earlier test in this process started made the C
            // library take 33 (once for the process), and the child inherits
            // that. The kernel is asked directly, since the C library
            // refuses both; an action of zeros is the default on every
            // layout.
            const std::uint64_t default_action[4] = {};
            for (const int reserved : {32, 33}) {
                if (!c.thread_started) {
                    (void)syscall(SYS_rt_sigaction, reserved, default_action, nullptr,
                                  sizeof(std::uint64_t));
                }
            }
            if (c.thread_started) {
                pthread_t other{};
                (void)pthread_create(
                    &other, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
                (void)pthread_join(other, nullptr);
            }
            const int fd = open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ftruncate(fd, kReserved) != 0) {
                _exit(100);
            }
            {
                const EmptyOnSignal empty_on_signal(fd);
                // Sent as another process would send it.
                siginfo_t info{};
                info.si_code = SI_QUEUE;
                info.si_pid = getppid();
                info.si_uid = getuid();
                (void)syscall(SYS_rt_sigqueueinfo, getpid(), c.signal, &info);
            }
            _exit(0);
        });
        EXPECT_FALSE(end.hung);
        if (c.ends) {
            EXPECT_EQ(end.signal, c.signal) << "exit status " << end.status;
        } else {
            EXPECT_EQ(end.status, 0) << "ended by signal " << end.signal;
        }
        EXPECT_EQ(fs::file_size(output), static_cast<std::uintmax_t>(kReserved));
    }
}

}  // namespace
}  // namespace brikk::test
