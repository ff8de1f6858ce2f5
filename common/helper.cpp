// SPDX-License-Identifier: GPL-2.0-or-later
// The helper thread that brings pages in ahead of the library call, and the
// same work done on the calling thread when no helper runs.
#include "helper.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include "fault_guard.hpp"
#include "memory.hpp"
#include "plan.hpp"

namespace brikk {

Helper::Helper(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
               bool input_from_end)
    : input_(input),
      output_(input_from_end ? std::span<std::uint8_t>{} : output),
      input_from_end_(input_from_end) {
    sigset_t blocked;
    sigset_t previous;
    sigfillset(&blocked);
    for (int synchronous : {SIGBUS, SIGSEGV, SIGILL, SIGFPE, SIGTRAP}) {
        sigdelset(&blocked, synchronous);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    started_ = pthread_create(&thread_, nullptr, &Helper::start, this) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Helper::~Helper() {
    stop_ = true;
    if (started_) {
        pthread_join(thread_, nullptr);
    }
}

void Helper::wait_for_start() const {
    while (started_ && !ahead_.load(std::memory_order_acquire)) {
        std::this_thread::yield();
    }
}

void bring_in_now(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    const std::size_t page = page_size();
    for (std::size_t offset = 0; offset < input.size(); offset += page) {
        (void)*static_cast<const volatile std::uint8_t*>(input.data() + offset);
    }
    for (std::size_t offset = 0; offset < output.size(); offset += page) {
        __atomic_fetch_add(output.data() + offset, 0, __ATOMIC_RELAXED);
    }
}

void* Helper::start(void* self) {
    auto* helper = static_cast<Helper*>(self);
    // A page that cannot be had stops the helper; the call meets it too and
    // reports it.
    (void)guarded([helper] { helper->walk(); });
    helper->ahead_.store(true, std::memory_order_release);
    return nullptr;
}

void Helper::walk() {
    if (input_from_end_) {
        // Nothing to keep pace with: the call takes the input from its start
        // and the helper from its end, and they meet somewhere between.
        for (std::size_t to = input_.size(); to > 0 && !stop_.load(std::memory_order_relaxed);) {
            const std::size_t from = to > kHelperStep ? to - kHelperStep : 0;
            if (!bring_in(input_.data(), from, to, Access::read)) {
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
                std::min({output_.size(), written + kHelperLead, output_done + kHelperStep});
            if (output_done < to) {
                if (!bring_in(output_.data(), output_done, to, Access::write)) {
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
            const std::size_t to = std::min(input_.size(), input_done + kHelperStep);
            if (!bring_in(input_.data(), input_done, to, Access::read)) {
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
bool Helper::bring_in(const std::uint8_t* base, std::size_t from, std::size_t to, Access access) {
    const std::size_t page = page_size();
    const std::uint8_t* first = base + from;
    const std::uint8_t* page_start = first - reinterpret_cast<std::uintptr_t>(first) % page;
    const auto length = static_cast<std::size_t>(base + to - page_start);
    // The kernel maps the whole range in one call, which is cheaper than a
    // fault a page; a touch of each page then makes it free for the thread
    // that runs the call, which the mapping alone does not.
    if (populate_works_) {
        switch (populate(page_start, length, access)) {
            case Populated::done:
                break;
            case Populated::unsupported:
                populate_works_ = false;  // the touches alone
                break;
            case Populated::failed:
                return false;  // a SIGBUS on access: the file shrank, or an I/O error
        }
    }
    for (std::size_t offset = 0; offset < length; offset += page) {
        auto* byte = const_cast<std::uint8_t*>(std::max(page_start + offset, first));
        if (access == Access::read) {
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
std::size_t Helper::written_front(std::size_t known, std::size_t touched) const {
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
