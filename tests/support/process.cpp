// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the built programs as child processes and collects what they did.
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace brikk::test {
namespace {

// Reads both pipes in turn as data comes. Reading one to its end first could hang: a child blocked
// on the other, full pipe would never close the first. Both descriptors are closed here, so the
// caller must not use them afterwards.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buffer[4096];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            // poll skips an entry whose descriptor is negative and clears its revents, which is
            // how a closed pipe drops out. A hang-up without data also sets revents, and the read
            // below then finds the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

Running start_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the pipes' own descriptors out of the started program. The copies dup2
    // makes on 1 and 2 do not carry the flag and stay open across exec.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    // A preloaded library comes before the sanitizers' runtime, which would
    // refuse to start behind it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
        "verify_asan_link_order=0";

    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // Standard input is empty, so a program that reads it gets the end of file at once rather
        // than waiting on the terminal.
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        // This comes before execv, so a relative program path is looked up from the new folder.
        // Status 127 also stands for a failed execv.
        if (!options.folder.empty() && chdir(options.folder.c_str()) != 0) {
            _exit(127);
        }
        // Exec resets handled signals but leaves ignored ones ignored, so those the test process
        // ignores must be reset here, before the requested ones are set to be ignored.
        for (int signal = 1; signal <= SIGRTMAX; ++signal) {
            if (signal != SIGKILL && signal != SIGSTOP) {
                (void)std::signal(signal, SIG_DFL);
            }
        }
        for (int signal : options.ignored_signals) {
            (void)std::signal(signal, SIG_IGN);
        }
        if (options.one_cpu) {
            cpu_set_t allowed;
            CPU_ZERO(&allowed);
            CPU_SET(0, &allowed);
            sched_setaffinity(0, sizeof allowed, &allowed);
        }
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal : options.blocked_signals) {
            sigaddset(&blocked, signal);
        }
        // The mask replaces the inherited one and lasts across exec. It must be in place before
        // the signals below are sent, or they would act on this child before the program starts.
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        // Pending across exec, where the program is blocked from them.
        for (int signal : options.pending_signals) {
            (void)kill(getpid(), signal);
        }
        if (!options.preload.empty()) {
            setenv("LD_PRELOAD", options.preload.c_str(), 1);
            setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
        }
        const rlimit no_core{0, 0};  // SIGQUIT and the like leave no core file
        setrlimit(RLIMIT_CORE, &no_core);
        if (options.memory_limit) {
            const rlimit limit{*options.memory_limit, *options.memory_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        // A write past this limit also raises SIGXFSZ, which by default ends the program unless it
        // handles or ignores the signal.
        if (options.file_size_limit) {
            const rlimit limit{*options.file_size_limit, *options.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        // The one number serves as group and user id. The group goes first, because after setuid
        // the process no longer has the right to change it. When not started as root, the request
        // is passed over and the program runs as the caller.
        if (options.user && geteuid() == 0 &&
            (setgid(*options.user) != 0 || setuid(*options.user) != 0)) {
            _exit(126);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent has to give up its write ends: while one is open, drain would never see the end
    // of that pipe.
    close(out_pipe[1]);
    close(err_pipe[1]);
    return {child, out_pipe[0], err_pipe[0]};
}

Outcome wait_for(const Running& child) {
    Outcome outcome;
    // Output is drained before the wait, since a child blocked on a full pipe could not exit.
    // There is no time limit here.
    drain(child.out_fd, child.err_fd, outcome.out, outcome.err);
    int wait_status = 0;
    waitpid(child.pid, &wait_status, 0);
    // An exit with 3 gives status 3 and signal 0; an end by SIGTERM gives status -1 and that
    // signal's number.
    outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    outcome.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    return outcome;
}

Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options) {
    return wait_for(start_program(program, args, options));
}

std::string copy_for_another_user(const std::string& program, const std::filesystem::path& folder) {
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    const auto copy = folder / std::filesystem::path(program).filename();
    // Overwriting lets a test call this again with the same folder.
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    return copy.string();
}

}  // namespace brikk::test
