// SPDX-License-Identifier: GPL-2.0-or-later
// The output's guard against ending signals together with the fault guard,
// in a child process each: a SIGBUS that a process sends is no lost page,
// and empties the output like every other ending signal, whether a guarded
// call is under way or not and in whichever thread it lands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fault_guard.hpp"
#include "scratch.hpp"
#include "signals.hpp"

namespace brikk::test {
namespace {

namespace fs = std::filesystem;

struct ChildEnd {
    int signal = 0;   // the signal that ended it, or 0
    int status = -1;  // its exit status, when it exited
};

// Runs `body` in a child process and tells how the child ended. SIGBUS
// starts at its default, as a shell leaves it (a sanitizer's runtime would
// otherwise take the sent signal for a crash of its own).
template <class Body>
ChildEnd in_child(Body body) {
    (void)std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        (void)std::signal(SIGBUS, SIG_DFL);
        body();
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return {WIFSIGNALED(status) ? WTERMSIG(status) : 0,
            WIFEXITED(status) ? WEXITSTATUS(status) : -1};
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
            sleep(5);
            break;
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

}  // namespace
}  // namespace brikk::test
