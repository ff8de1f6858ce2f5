// SPDX-License-Identifier: GPL-2.0-or-later
// Runs a built program as a child process and collects what it did.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brikk::test {

struct Outcome {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    int signal = 0;   // the signal that ended the child, or 0
    std::string out;  // everything on standard output
    std::string err;  // everything on standard error
};

struct RunOptions {
    std::string folder;                            // working folder of the child
    std::optional<unsigned long> memory_limit;     // RLIMIT_AS in bytes
    std::optional<unsigned long> file_size_limit;  // RLIMIT_FSIZE in bytes; writes past it fail
    std::optional<unsigned> user;                  // run as this user id (when started as root)
    std::vector<int> ignored_signals;              // ignored in the child, as nohup does
    std::vector<int> blocked_signals;              // blocked in the child, as its caller left them
    std::vector<int> pending_signals;              // sent to the child before it starts the program
    std::string preload;                           // a library preloaded into the program
    bool one_cpu = false;                          // pinned to CPU 0, as taskset -c 0 does
};

// Options for a run in `folder`, with an address-space or file-size limit.
inline RunOptions in_folder(std::string folder, std::optional<unsigned long> memory_limit = {},
                            std::optional<unsigned long> file_size_limit = {}) {
    RunOptions options;
    options.folder = std::move(folder);
    options.memory_limit = memory_limit;
    options.file_size_limit = file_size_limit;
    return options;
}

// Sanitizer runtimes reserve terabytes of address space at start, so a
// program built with them cannot run under a memory limit.
#ifdef BRIKK_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
inline constexpr bool kMemoryLimitsWork = !kSanitized;

// A child that has been started and not yet waited for. Every signal is at
// its default disposition in the child, as a shell leaves it.
struct Running {
    int pid = -1;
    int out_fd = -1;
    int err_fd = -1;
};

Running start_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options);

// Collects the child's output until it closes both streams, then its status.
Outcome wait_for(const Running& child);

Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options);

// The user id of nobody, for runs as a user who owns none of the files.
inline constexpr unsigned kNobody = 65534;

// Another user may not reach the build folder: a copy of `program` in
// `folder`, which is opened to every user.
std::string copy_for_another_user(const std::string& program, const std::filesystem::path& folder);

}  // namespace brikk::test
