// SPDX-License-Identifier: GPL-2.0-or-later
// The SIGBUS handler for mapped files, and the only setjmp/longjmp pair.
#include "fault_guard.hpp"

#include <csetjmp>
#include <csignal>
#include <cstdlib>

namespace brikk {
namespace {

struct Span {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    [[nodiscard]] bool holds(std::uintptr_t address) const {
        return address >= begin && address < end;
    }
};

Span span_of(std::span<const std::uint8_t> bytes) {
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
    return {begin, begin + bytes.size()};
}

// Set before the handler is installed and cleared after it is removed.
Span guarded_input;
Span guarded_output;
bool guard_up = false;
struct sigaction saved_bus_action;

// Where each thread in a guarded call goes when a page cannot be had, and
// what it was.
thread_local sigjmp_buf* way_out = nullptr;
thread_local Fault fault_seen = Fault::none;

// A SIGBUS sent by a process: handled as the disposition the guard found
// would have handled it.
void pass_on(int signal, siginfo_t* info, void* context) {
    const struct sigaction& found = saved_bus_action;
    if ((found.sa_flags & SA_SIGINFO) != 0) {
        found.sa_sigaction(signal, info, context);
    } else if (found.sa_handler == SIG_DFL) {
        sigaction(signal, &found, nullptr);
        (void)raise(signal);  // arrives once this handler returns
    } else if (found.sa_handler != SIG_IGN) {
        found.sa_handler(signal);
    }
}

extern "C" void on_bus_error(int signal, siginfo_t* info, void* context) {
    // Only an access fills si_addr; in a signal sent by kill it holds the
    // sender's process and user ids.
    if (info->si_code <= 0) {
        pass_on(signal, info, context);
        return;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const bool input = guarded_input.holds(address);
    if (way_out == nullptr || (!input && !guarded_output.holds(address))) {
        // Not one of ours: the access faults again under the disposition
        // the guard found, as if there were no guard.
        sigaction(signal, &saved_bus_action, nullptr);
        return;
    }
    fault_seen = input ? Fault::input : Fault::output;
    siglongjmp(*way_out, 1);
}

}  // namespace

FaultGuard::FaultGuard(std::span<const std::uint8_t> input, std::span<const std::uint8_t> output) {
    if (guard_up) {
        std::abort();  // one run, one guard
    }
    guarded_input = span_of(input);
    guarded_output = span_of(output);
    guard_up = true;
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGBUS, &action, &saved_bus_action);
}

FaultGuard::~FaultGuard() {
    sigaction(SIGBUS, &saved_bus_action, nullptr);
    guarded_input = {};
    guarded_output = {};
    guard_up = false;
}

Fault guarded_call(void (*call)(const void*), const void* context) {
    sigjmp_buf exit;
    Fault fault = Fault::none;
    if (sigsetjmp(exit, 1) == 0) {
        way_out = &exit;
        call(context);
    } else {
        fault = fault_seen;
    }
    way_out = nullptr;
    return fault;
}

}  // namespace brikk
