// The helper thread that faults pages in ahead of the library call, and the
// rule that decides whether it runs.
#include "fault_ahead.hpp"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "fault_guard.hpp"
#include "memory.hpp"

namespace brikk {
namespace {

std::atomic<HelperUse> helper_use{HelperUse::automatic};

// The smallest quota of cpu.max ("QUOTA PERIOD", or "max PERIOD") from the
// process's control group up to the root; 0 when none is set.
double read_cpu_quota() {
    std::ifstream membership("/proc/self/cgroup");
    std::string line;
    std::string path;
    while (std::getline(membership, line)) {
        if (line.rfind("0::", 0) == 0) {
            path = line.substr(3);
        }
    }
    double quota = 0;
    for (;;) {
        std::ifstream limit("/sys/fs/cgroup" + path + "/cpu.max");
        std::string allowed;
        double period = 0;
        if (limit >> allowed >> period && allowed != "max" && period > 0) {
            const double cpus = std::strtod(allowed.c_str(), nullptr) / period;
            if (cpus > 0) {
                quota = quota == 0 ? cpus : std::min(quota, cpus);
            }
        }
        if (path.empty() || path == "/") {
            return quota;
        }
        path.erase(path.find_last_of('/'));
    }
}

// The first of "running/total" in /proc/loadavg: the fewest of a few looks
// a few tens of microseconds apart, since a kernel thread that writes back
// the last run's output is runnable for a moment and then gone.
unsigned read_runnable() {
    constexpr int kLooks = 4;
    unsigned fewest = UINT_MAX;
    for (int look = 0; look < kLooks; ++look) {
        if (look > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(30));
        }
        std::ifstream loadavg("/proc/loadavg");
        double ignored = 0;
        unsigned running = 1;
        if (!(loadavg >> ignored >> ignored >> ignored >> running)) {
            return 1;
        }
        fewest = std::min(fewest, running);
    }
    return fewest;
}

bool helper_wanted(std::size_t bytes) {
    switch (helper_use.load()) {
        case HelperUse::always:
            return true;
        case HelperUse::never:
            return false;
        case HelperUse::automatic:
            break;
    }
    return bytes >= kHelperThreshold && helper_pays_off(read_cpu_figures());
}

}  // namespace

CpuFigures read_cpu_figures() {
    CpuFigures figures;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        figures.allowed = static_cast<unsigned>(CPU_COUNT(&set));
    }
    figures.quota = read_cpu_quota();
    figures.runnable = read_runnable();
    return figures;
}

bool helper_pays_off(const CpuFigures& figures) {
    double usable = figures.allowed;
    if (figures.quota > 0) {
        usable = std::min(usable, figures.quota);
    }
    // The caller's CPU and a whole one more, of which the other runnable
    // tasks leave at least one free.
    return usable >= 2 && static_cast<double>(figures.runnable) + 1 <= usable;
}

void set_helper_use(HelperUse use) { helper_use = use; }

FaultAhead::FaultAhead(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                       std::size_t expected_output)
    : input_(input), output_(output), expected_output_(std::min(expected_output, output.size())) {
    if (!helper_wanted(input.size() + output.size())) {
        return;
    }
    sigset_t blocked;
    sigset_t previous;
    sigfillset(&blocked);
    for (int synchronous : {SIGBUS, SIGSEGV, SIGILL, SIGFPE, SIGTRAP}) {
        sigdelset(&blocked, synchronous);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    started_ = pthread_create(&thread_, nullptr, &FaultAhead::start, this) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

FaultAhead::~FaultAhead() {
    stop_ = true;
    if (started_) {
        pthread_join(thread_, nullptr);
    }
}

void FaultAhead::wait_for_start() const {
    while (started_ && !ahead_.load(std::memory_order_acquire)) {
        std::this_thread::yield();
    }
}

void FaultAhead::bring_in_alone() {
    if (started_ || input_.size() + output_.size() < kHelperThreshold) {
        return;
    }
    // A thread's first touch of a page costs more inside the call, among
    // its own loads and stores, than in a loop that does nothing else.
    const std::size_t page = page_size();
    for (std::size_t offset = 0; offset < input_.size(); offset += page) {
        (void)*static_cast<const volatile std::uint8_t*>(input_.data() + offset);
    }
    // An output expected to be more than kMostAhead times the input (a
    // header may announce anything the payload could restore to) is brought
    // in no further than that; the call faults the rest itself.
    constexpr std::size_t kMostAhead = 8;
    const std::size_t upto =
        std::min(expected_output_,
                 input_.size() > SIZE_MAX / kMostAhead ? SIZE_MAX : input_.size() * kMostAhead);
    for (std::size_t offset = 0; offset < upto; offset += page) {
        __atomic_fetch_add(output_.data() + offset, 0, __ATOMIC_RELAXED);
    }
}

void* FaultAhead::start(void* self) {
    auto* helper = static_cast<FaultAhead*>(self);
    // A page that cannot be had stops the helper; the call meets it too and
    // reports it.
    (void)guarded([helper] { helper->walk(); });
    helper->ahead_.store(true, std::memory_order_release);
    return nullptr;
}

void FaultAhead::walk() {
    constexpr std::size_t kStep = std::size_t{256} << 10;
    constexpr std::size_t kAhead = std::size_t{4} << 20;
    if (output_.empty()) {
        // Nothing to keep pace with: the call takes the input from its start
        // and the helper from its end, and they meet somewhere between.
        for (std::size_t to = input_.size(); to > 0 && !stop_.load(std::memory_order_relaxed);) {
            const std::size_t from = to > kStep ? to - kStep : 0;
            if (!bring_in(input_.data(), from, to, MADV_POPULATE_READ)) {
                return;
            }
            ahead_.store(true, std::memory_order_release);
            to = from;
        }
        return;
    }
    std::size_t input_done = 0;   // bytes from the start whose pages are in
    std::size_t output_done = 0;  // likewise for the output
    std::size_t written = 0;      // the call has written at least this far
    while (!stop_.load(std::memory_order_relaxed)) {
        bool busy = false;
        bool output_waits = true;
        if (output_done < output_.size()) {
            written = written_front(written, output_done);
            const std::size_t to =
                std::min({output_.size(), written + kAhead, output_done + kStep});
            if (output_done < to) {
                if (!bring_in(output_.data(), output_done, to, MADV_POPULATE_WRITE)) {
                    return;
                }
                output_done = to;
                busy = true;
                output_waits = false;
            }
        }
        // The input goes in step with the output, or ahead when the output
        // has to wait for the call.
        const bool input_behind =
            static_cast<double>(input_done) * static_cast<double>(output_.size()) <=
            static_cast<double>(output_done) * static_cast<double>(input_.size());
        if (input_done < input_.size() && (output_waits || input_behind)) {
            const std::size_t to = std::min(input_.size(), input_done + kStep);
            if (!bring_in(input_.data(), input_done, to, MADV_POPULATE_READ)) {
                return;
            }
            input_done = to;
            busy = true;
        }
        ahead_.store(true, std::memory_order_release);
        if (input_done >= input_.size() && output_done >= output_.size()) {
            return;
        }
        if (!busy) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
}

// Brings in the pages that hold bytes [from, to) of the span at `base`.
// False when they cannot be had; the call will meet that itself.
bool FaultAhead::bring_in(const std::uint8_t* base, std::size_t from, std::size_t to, int advice) {
    const std::size_t page = page_size();
    const std::uint8_t* first = base + from;
    const std::uint8_t* page_start = first - reinterpret_cast<std::uintptr_t>(first) % page;
    const auto length = static_cast<std::size_t>(base + to - page_start);
    // The kernel maps the whole range in one call, which is cheaper than a
    // fault a page; a touch of each page then makes it free for the thread
    // that runs the call, which the mapping alone does not.
    if (populate_works_ && madvise(const_cast<std::uint8_t*>(page_start), length, advice) != 0) {
        if (errno != EINVAL) {
            return false;  // a SIGBUS on access: the file shrank, or an I/O error
        }
        populate_works_ = false;  // a kernel before 5.14: the touches alone
    }
    for (std::size_t offset = 0; offset < length; offset += page) {
        auto* byte = const_cast<std::uint8_t*>(std::max(page_start + offset, first));
        if (advice == MADV_POPULATE_READ) {
            (void)*static_cast<const volatile std::uint8_t*>(byte);
        } else {
            __atomic_fetch_add(byte, 0, __ATOMIC_RELAXED);
        }
    }
    return true;
}

// How far the call has written, at least. The output starts out as zeros
// (fresh memory, or room reserved in the file) and the call writes it from
// the start on, so every page beyond the call's front is still all zeros:
// looking down from the last page brought in, the first page with a
// non-zero word (two looked at a page) has been reached. Data with zeros at
// the front only makes the answer lower, never too high.
std::size_t FaultAhead::written_front(std::size_t known, std::size_t touched) const {
    const std::size_t page = page_size();
    const auto start = reinterpret_cast<std::uintptr_t>(output_.data());
    if (start % page != 0 || touched < page) {
        return known;
    }
    const auto reached = [&](std::size_t index) {
        const auto* words = reinterpret_cast<const std::uint64_t*>(output_.data() + index * page);
        return __atomic_load_n(&words[0], __ATOMIC_RELAXED) != 0 ||
               __atomic_load_n(&words[page / 16], __ATOMIC_RELAXED) != 0;
    };
    for (std::size_t index = touched / page; index-- > known / page;) {
        if (reached(index)) {
            return index * page;
        }
    }
    return known;
}

}  // namespace brikk
