// SPDX-License-Identifier: GPL-2.0-or-later
// The helper thread that brings pages in ahead of the library call.
#include "helper.hpp"

#include "brikk_config.hpp"

#if BRIKK_LINUX
#include <sys/uio.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <thread>

#include "fault_guard.hpp"
#include "memory.hpp"
#include "plan.hpp"

namespace brikk {
namespace {

// The helper brings pages in this many bytes at a time, and the output's
// pages at most this far past what the call has written.
constexpr std::size_t kHelperStep = std::size_t{256} << 10;
constexpr std::size_t kHelperLead = std::size_t{4} << 20;

// A helper with nothing to bring in looks again after this long: one sleep,
// never retried, so that a sleep interrupted or refused (a sandbox that
// answers EINTR) only makes the pause shorter; the loop ends with the call.
constexpr timespec kHelperPause{0, 50'000};

}  // namespace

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
            // A whole step at a time, once the call has written to within
            // kHelperLead bytes of the step's end; the call's front is
            // looked for only when the step waits on it.
            const std::size_t to = std::min(output_.size(), output_done + kHelperStep);
            if (to > written + kHelperLead) {
                written = written_front(written, to - kHelperLead, output_done);
            }
            if (to <= written + kHelperLead) {
                if (!bring_in(output_.data(), output_done, to, Access::write)) {
                    return;
                }
                output_done = to;
                busy = true;
                output_waits = false;
            }
            if (!populate_works_ || !look_works_) {
                output_done = output_.size();  // the call meets the rest itself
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
            (void)nanosleep(&kHelperPause, nullptr);
        }
    }
}

// Brings in the pages that hold bytes [from, to) of the span at `base`.
// False when they cannot be had; the call will meet that itself. The
// kernel maps the whole range in one call, which is cheaper than a fault a
// page. The input's pages are read besides, or instead where the kernel
// cannot populate; the output's are left to the kernel alone, since the
// call writes them while the helper runs.
bool Helper::bring_in(const std::uint8_t* base, std::size_t from, std::size_t to, Access access) {
    const std::size_t page = page_size();
    const std::uint8_t* first = base + from;
    const std::uint8_t* page_start = first - reinterpret_cast<std::uintptr_t>(first) % page;
    const auto length = static_cast<std::size_t>(base + to - page_start);
    if (populate_works_) {
        switch (populate(page_start, length, access)) {
            case Populated::done:
                break;
            case Populated::unsupported:
                populate_works_ = false;
                break;
            case Populated::failed:
                return false;  // a SIGBUS on access: the file shrank, or an I/O error
        }
    }
    if (access == Access::read) {
        for (std::size_t offset = 0; offset < length; offset += page) {
            (void)*static_cast<const volatile std::uint8_t*>(std::max(page_start + offset, first));
        }
    }
    return true;
}

// How far the call has written, at least, where that is `needed` or more.
// The output starts out as zeros (fresh memory, or room reserved in the
// file) and the call writes it from the start on, so a page with a
// non-zero word (two looked at a page) has been reached. The look samples
// up to kLookSamples pages, evenly spaced from the first page at or past
// `needed` to the last brought in, and gives the start of the highest one
// reached, or `known` when none is: data with zeros only makes the answer
// lower, never too high. The words are copied by the kernel
// (process_vm_readv on this process), never loaded by this thread, which
// would race with the call's stores to them; where the kernel refuses (a
// sandbox), the answer stays what it was.
std::size_t Helper::written_front(std::size_t known, std::size_t needed, std::size_t brought_in) {
#if BRIKK_LINUX
    const std::size_t page = page_size();
    const auto start = reinterpret_cast<std::uintptr_t>(output_.data());
    const std::size_t first = (needed + page - 1) / page;
    const std::size_t last = brought_in / page;  // pages from here on are not in yet
    if (!look_works_ || start % page != 0 || last <= first) {
        return known;
    }
    constexpr std::size_t kLookSamples = 16;
    std::array<std::uint64_t, 2 * kLookSamples> words{};
    std::array<iovec, 2 * kLookSamples> remote{};
    std::array<std::size_t, kLookSamples> pages{};
    const std::size_t count = std::min(kLookSamples, last - first);
    for (std::size_t k = 0; k < count; ++k) {
        pages[k] = first + k * (last - first) / count;
        std::uint8_t* at = output_.data() + pages[k] * page;
        remote[2 * k] = {at, sizeof(std::uint64_t)};
        remote[2 * k + 1] = {at + page / 2, sizeof(std::uint64_t)};
    }
    iovec local{words.data(), 2 * count * sizeof(std::uint64_t)};
    const ssize_t copied = process_vm_readv(pid_, &local, 1, remote.data(), 2 * count, 0);
    if (copied != static_cast<ssize_t>(local.iov_len)) {
        if (copied < 0 && errno != EFAULT) {
            look_works_ = false;
        }
        return known;
    }
    for (std::size_t k = count; k-- > 0;) {
        if (words[2 * k] != 0 || words[2 * k + 1] != 0) {
            return pages[k] * page;
        }
    }
    return known;
#else
    (void)needed;
    (void)brought_in;
    return known;
#endif
}

}  // namespace brikk
