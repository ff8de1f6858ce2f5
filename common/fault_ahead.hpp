// The helper thread that faults a call's pages in ahead of it.
//
// On some virtual machines the first touch of every page costs an exit to
// the host. While the library call runs on the calling thread, the helper
// pays that cost on another CPU: it brings the input's pages in, and the
// output's at most a few MiB past what the call has written.
//
// Contract:
// - What it touches: only the two spans it is given. It reads input pages
//   and adds zero, atomically, to one byte of each output page, so it never
//   changes a value the call wrote or will write.
// - Signals: it blocks every asynchronous signal, so an interrupt is always
//   handled by the thread that runs the call; its own touches run under the
//   fault guard when one is up, and a page it cannot have only stops it.
// - Lifetime: it starts when constructed, if its start rule says so, and is
//   joined before the destructor returns.
// - Start rule: only for spans of kHelperThreshold bytes or more, and only
//   when the process has a CPU to spare for it (helper_pays_off()).
// - Without a helper, bring_in_alone() touches the input and the output the
//   call is expected to write on the calling thread, just before the call.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace brikk {

// Below this many bytes in the two spans a call is over before a helper
// would have started.
inline constexpr std::size_t kHelperThreshold = std::size_t{4} << 20;

// What a process can see cheaply of the CPUs it may use.
struct CpuFigures {
    unsigned allowed = 1;   // CPUs in the process's affinity mask
    double quota = 0;       // CPUs' worth of time its control group allows; 0 for no limit
    unsigned runnable = 1;  // tasks running or waiting for a CPU, this one included
};

// Reads the figures: the affinity mask, cpu.max of the process's control
// group and of those above it, and the running count of /proc/loadavg.
CpuFigures read_cpu_figures();

// True when a whole CPU is left for the helper: one beyond the caller's own
// among those it may use and its quota allows, and not taken by other tasks.
bool helper_pays_off(const CpuFigures& figures);

// Tests turn the helper on or off regardless of the CPUs.
enum class HelperUse { automatic, always, never };
void set_helper_use(HelperUse use);

class FaultAhead {
public:
    // `expected_output` is how much of the output the call is expected to
    // write, which bring_in_alone() prepares.
    FaultAhead(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
               std::size_t expected_output);
    FaultAhead(const FaultAhead&) = delete;
    FaultAhead& operator=(const FaultAhead&) = delete;
    ~FaultAhead();

    // Waits until the helper has brought in its first pages, so that the
    // call does not start out racing it for the same ones.
    void wait_for_start() const;

    // When no helper runs: brings the pages in on the calling thread before
    // the call, which costs less than the call meeting them one by one.
    // Touches the spans, so it runs under the fault guard, in the guarded
    // call.
    void bring_in_alone();

private:
    static void* start(void* self);
    void walk();
    bool bring_in(const std::uint8_t* base, std::size_t from, std::size_t to, int advice);
    [[nodiscard]] std::size_t written_front(std::size_t known, std::size_t touched) const;

    std::span<const std::uint8_t> input_;
    std::span<std::uint8_t> output_;
    std::size_t expected_output_ = 0;
    bool populate_works_ = true;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ahead_{false};
    pthread_t thread_{};
    bool started_ = false;
};

}  // namespace brikk
