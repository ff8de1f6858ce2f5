// SPDX-License-Identifier: GPL-2.0-or-later
// Forked children whose checks and output reach the parent.
#include "child.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace brikk::test {
namespace {

// The child's file of failed checks, one a line.
int failures_fd = -1;

// The whole contents of the file open as `fd`, from its start.
std::string contents_of(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    off_t at = 0;
    // pread takes its own offset, so it does not matter that the child, which shares the open file
    // and its position, has left that position at the end. Zero at the end of the file stops the
    // loop, and so does an error, with the text read so far returned.
    while ((got = pread(fd, buffer, sizeof buffer, at)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
    return text;
}

// A file with no name, deleted when closed.
int anonymous_file() {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        throw std::runtime_error("tmpfile failed");
    }
    // The duplicate keeps the file open once fclose has closed the stream's own descriptor.
    const int fd = dup(fileno(file));
    (void)std::fclose(file);
    return fd;
}

}  // namespace

void child_check(bool condition, const std::string& what) {
    if (!condition && failures_fd >= 0) {
        // in_child splits the file at newlines, so a text that itself holds a newline arrives as
        // two failures.
        const std::string line = what + "\n";
        if (write(failures_fd, line.data(), line.size()) < 0) {
            std::abort();  // the parent would never hear of the failure
        }
    }
}

void stop_here() { (void)raise(SIGSTOP); }

ChildEnd in_child(const std::function<void()>& body, const WhenStopped& when_stopped) {
    const int out_fd = anonymous_file();
    const int checks_fd = anonymous_file();
    (void)std::fflush(nullptr);
    // Every stream is flushed before the fork, or text still buffered would be copied into the
    // child and turn up in its captured output too.
    const pid_t pid = fork();
    if (pid == 0) {
        for (int signal = 1; signal < NSIG; ++signal) {
            if (signal != SIGKILL && signal != SIGSTOP) {
                (void)std::signal(signal, SIG_DFL);
            }
        }
        // A forked child also inherits the signal mask; a signal blocked there would stay pending
        // instead of acting.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        failures_fd = checks_fd;
        dup2(out_fd, STDOUT_FILENO);
        body();
        (void)std::fflush(stdout);
        // _exit skips the exit handlers and static destructors inherited from the test process. It
        // does not flush stdio either, hence the flush just before.
        _exit(0);
    }
    ChildEnd end;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        // WNOHANG gives 0 while the child runs, which leads on to the deadline check; WUNTRACED
        // reports stops as well as ends.
        const pid_t got = waitpid(pid, &status, WNOHANG | WUNTRACED);
        if (got == pid && WIFSTOPPED(status)) {
            ++end.stops;
            if (when_stopped) {
                when_stopped(pid, end.stops);
            }
            (void)kill(pid, SIGCONT);
            continue;
        }
        if (got == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)kill(pid, SIGKILL);
            (void)waitpid(pid, &status, 0);
            end.hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // After a timeout the status tells only of the parent's own SIGKILL, so signal and status keep
    // their defaults, 0 and -1.
    if (!end.hung) {
        end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        end.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    end.out = contents_of(out_fd);
    const std::string checks = contents_of(checks_fd);
    close(out_fd);
    close(checks_fd);
    // Relies on the newline child_check puts after each entry: "a\nb\n" gives "a" from 0 and "b"
    // from 2, and ends at 4.
    for (std::size_t at = 0; at < checks.size();) {
        const std::size_t line_end = checks.find('\n', at);
        end.failures.push_back(checks.substr(at, line_end - at));
        at = line_end + 1;
    }
    return end;
}

void report_child_failures(const ChildEnd& end) {
    EXPECT_FALSE(end.hung) << "the child still ran after 120 s, and was killed";
    for (const std::string& failure : end.failures) {
        ADD_FAILURE() << "in the child: " << failure;
    }
}

}  // namespace brikk::test
