// SPDX-License-Identifier: GPL-2.0-or-later
// The fault guard: turns a page of a mapped file that cannot be had (the
// file shrank under the mapping, or the disk could not read or write it)
// into a Fault that the run reports, instead of a SIGBUS that kills it.
//
// Contract:
// - One guard is up at a time in a process (a run maps at most one input
//   and one output); it covers an input span and an output span. While it
//   is up, SIGBUS's handler is the guard's; the disposition it found (the
//   default, or a mapped output's EmptyOnSignal) comes back when it goes.
// - guarded() runs a call on the calling thread. A SIGBUS on a guarded span
//   leaves the call at once, by siglongjmp, from wherever it was: the call
//   must hold no lock, use no stdio and own nothing that needs freeing. The
//   library's compress and decompress calls, and plain loads and stores,
//   qualify; fread and printf do not.
// - Any thread may run guarded() calls (each has its own way out). A SIGBUS
//   that an access outside the spans raised, or one on a thread not in a
//   guarded call, faults again under the disposition the guard found, as if
//   there were no guard.
// - A SIGBUS that no access raised (si_code <= 0: kill, tgkill, sigqueue
//   from any process) is not a lost page, whatever si_addr holds: it goes
//   to the disposition the guard found, or is dropped when that was to
//   ignore it. Where that is a mapped output's EmptyOnSignal, its handler
//   empties the output, puts SIGBUS's own earlier disposition back and ends
//   the run with it, the fault guard still up.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

namespace brikk {

// How a guarded call ended.
enum class Fault {
    none,    // the call ran to its end
    input,   // a page of the input span could not be read
    output,  // a page of the output span could not be written
};

class FaultGuard {
public:
    FaultGuard(std::span<const std::uint8_t> input, std::span<const std::uint8_t> output);
    FaultGuard(const FaultGuard&) = delete;
    FaultGuard& operator=(const FaultGuard&) = delete;
    ~FaultGuard();
};

Fault guarded_call(void (*call)(const void*), const void* context);

// Runs `call` on this thread under the guard that is up.
template <class Call>
Fault guarded(Call&& call) {
    using Target = std::remove_reference_t<Call>;
    return guarded_call([](const void* c) { (*static_cast<const Target*>(c))(); }, &call);
}

}  // namespace brikk
