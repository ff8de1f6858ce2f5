// SPDX-License-Identifier: GPL-2.0-or-later
// A body run in a forked child of the test process: for runs that end by a
// signal, are stopped and continued, or need limits of their own. What the
// child prints and every check that fails in it reach the parent.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace brikk::test {

struct ChildEnd {
    int signal = 0;                     // the signal that ended it, or 0
    int status = -1;                    // its exit status, when it exited
    bool hung = false;                  // still running after the bound, and killed
    std::string out;                    // what it wrote on standard output
    std::vector<std::string> failures;  // its checks that failed
    int stops = 0;                      // how often it stopped itself
};

// In the child: records a check that failed, to be reported by the parent.
void child_check(bool condition, const std::string& what);

// What the parent does each time the child stops itself (raise(SIGSTOP)):
// given the child's pid and the count of stops so far (1 for the first),
// it acts, then continues the child with SIGCONT.
using WhenStopped = std::function<void(pid_t child, int stop)>;

// Runs `body` in a child process, which exits with status 0 when `body`
// returns, and waits for its end, at most 120 s; then kills it, and the end
// says it hung. Every signal is at its default disposition in the child, as
// a shell leaves it (a sanitizer's runtime would otherwise take a sent
// SIGBUS for a crash of its own). Standard output goes to a file whose
// contents the end gives.
ChildEnd in_child(const std::function<void()>& body, const WhenStopped& when_stopped = {});

// Fails the current test for each check that failed in the child, and when
// it hung.
void report_child_failures(const ChildEnd& end);

// In the child: stops it here until the parent continues it.
void stop_here();

}  // namespace brikk::test
