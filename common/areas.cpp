#include "areas.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <thread>

namespace brikk {
namespace {

std::atomic<std::size_t> threshold{kDefaultMappingThreshold};

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// Maps `length` bytes of `fd` shared, starting on a huge-page boundary and
// asking for huge pages: where the file system keeps large folios, the
// kernel then maps 2 MiB at a time, and a thread's first touch of the data
// costs one fault a huge page instead of one a 4 KiB page.
void* map_file(std::size_t length, int protection, int fd) {
    if (length > SIZE_MAX - kHugePage) {
        return MAP_FAILED;
    }
    void* room = mmap(nullptr, length + kHugePage, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) {
        return MAP_FAILED;
    }
    auto* start = static_cast<std::uint8_t*>(room);
    const std::size_t lead =
        (kHugePage - reinterpret_cast<std::uintptr_t>(start) % kHugePage) % kHugePage;
    void* mapping = mmap(start + lead, length, protection, MAP_SHARED | MAP_FIXED, fd, 0);
    if (mapping == MAP_FAILED) {
        munmap(room, length + kHugePage);
        return MAP_FAILED;
    }
    // The reserved room around the mapping goes back.
    if (lead > 0) {
        munmap(start, lead);
    }
    const std::size_t tail_start = lead + (length + kPage - 1) / kPage * kPage;
    if (tail_start < length + kHugePage) {
        munmap(start + tail_start, length + kHugePage - tail_start);
    }
    madvise(mapping, length, MADV_HUGEPAGE);
    return mapping;
}

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Interrupts while an output's pages are lent: the output is emptied, then
// the signal goes where it went before (for a program, the default action,
// which ends the process).
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> interrupted_output{-1};
struct sigaction saved_interrupts[std::size(kInterrupts)];
bool interrupt_caught[std::size(kInterrupts)];

extern "C" void on_interrupt(int signal) {
    const int fd = interrupted_output.exchange(-1);
    if (fd >= 0) {
        (void)ftruncate(fd, 0);
    }
    for (std::size_t i = 0; i < std::size(kInterrupts); ++i) {
        if (kInterrupts[i] == signal) {
            sigaction(signal, &saved_interrupts[i], nullptr);
            interrupt_caught[i] = false;
        }
    }
    // Blocked while this handler runs, the signal arrives as it returns.
    (void)raise(signal);
}

void catch_interrupts(int fd) {
    interrupted_output = fd;
    for (std::size_t i = 0; i < std::size(kInterrupts); ++i) {
        struct sigaction current {};
        interrupt_caught[i] = false;
        // An interrupt the caller ignores (nohup, a background job) stays ignored.
        if (sigaction(kInterrupts[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        for (int other : kInterrupts) {
            sigaddset(&action.sa_mask, other);
        }
        interrupt_caught[i] = sigaction(kInterrupts[i], &action, &saved_interrupts[i]) == 0;
    }
}

void release_interrupts() {
    for (std::size_t i = 0; i < std::size(kInterrupts); ++i) {
        if (interrupt_caught[i]) {
            sigaction(kInterrupts[i], &saved_interrupts[i], nullptr);
            interrupt_caught[i] = false;
        }
    }
    interrupted_output = -1;
}

}  // namespace

void set_mapping_threshold(std::size_t bytes) { threshold = bytes; }

std::size_t mapping_threshold() { return threshold; }

InputView::~InputView() {
    if (mapping_ != nullptr) {
        munmap(mapping_, mapping_size_);
    }
}

bool InputView::prepare(const File& input, std::uint64_t offset, std::size_t size, bool in_memory) {
    if (mapping_ != nullptr) {
        munmap(mapping_, mapping_size_);
        mapping_ = nullptr;
    }
    size_ = size;
    file_offset_ = offset;
    const int fd = fileno(input.get());
    struct stat status {};
    if (!in_memory && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) > offset) {
        const std::uint64_t held =
            std::min<std::uint64_t>(size, static_cast<std::uint64_t>(status.st_size) - offset);
        if (held >= mapping_threshold() && offset + held <= SIZE_MAX) {
            // Mapped from the file's start: the offset (the header) is small.
            const auto length = static_cast<std::size_t>(offset + held);
            void* mapping = map_file(length, PROT_READ, fd);
            if (mapping != MAP_FAILED) {
                mapping_ = mapping;
                mapping_size_ = length;
                return true;
            }
        }
    }
    return area_.allocate(size);
}

std::size_t InputView::read(const File& input) {
    if (!mapped()) {
        // The helper brings the area's pages in ahead of the read as well.
        std::size_t got = 0;
        const auto read_all = [&] { got = std::fread(area_.data(), 1, size_, input.get()); };
        (void)run_over({}, {area_.data(), size_}, read_all);
        size_ = got;
        return size_;
    }
    // What a read would get: the mapped bytes the file still holds.
    struct stat status {};
    std::uint64_t held = mapping_size_ - file_offset_;
    if (fstat(fileno(input.get()), &status) != 0) {
        held = 0;
    } else {
        const auto file_size = static_cast<std::uint64_t>(status.st_size);
        held = std::min(held, file_size > file_offset_ ? file_size - file_offset_ : 0);
    }
    size_ = std::min(size_, static_cast<std::size_t>(held));
    return size_;
}

StreamEnd InputView::read_to_end(const File& input) {
    return brikk::read_to_end(input, area_, size_);
}

std::span<const std::uint8_t> InputView::bytes() const {
    if (mapped()) {
        return {static_cast<const std::uint8_t*>(mapping_) + file_offset_, size_};
    }
    return {area_.data(), size_};
}

OutputArea::~OutputArea() { release(); }

bool OutputArea::allocate(std::size_t size, bool in_memory) {
    release();
    size_ = size;
    if (!in_memory && size > 0 && size >= mapping_threshold()) {
        const int fd = fileno(output_.get());
        struct stat opened {};
        struct stat reopened {};
        // A second descriptor of the same file, for reading and writing;
        // FIFOs and devices were opened as they always are, and stay so.
        char self[32];
        (void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        const int rw = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)
                           ? open(self, O_RDWR | O_CLOEXEC)
                           : -1;
        if (rw >= 0 && fstat(rw, &reopened) == 0 && same_inode(opened, reopened)) {
            catch_interrupts(rw);
            void* mapping = MAP_FAILED;
            if (fallocate(rw, 0, 0, static_cast<off_t>(size)) == 0) {
                mapping = map_file(size, PROT_READ | PROT_WRITE, rw);
            }
            if (mapping != MAP_FAILED) {
                mapping_ = mapping;
                data_ = static_cast<std::uint8_t*>(mapping);
                fd_ = rw;
                return true;
            }
            // No room, or no mapping: the output is empty again, and memory it is.
            (void)ftruncate(rw, 0);
            release_interrupts();
        }
        if (rw >= 0) {
            close(rw);
        }
    }
    if (!area_.allocate(size)) {
        return false;
    }
    data_ = area_.data();
    return true;
}

bool OutputArea::store(std::size_t length) {
    if (!mapped()) {
        return std::fwrite(data_, 1, length, output_.get()) == length;
    }
    return give_back(length);
}

void OutputArea::discard() {
    if (mapped()) {
        (void)give_back(0);
    }
}

bool OutputArea::give_back(std::size_t length) {
    munmap(mapping_, size_);
    mapping_ = nullptr;
    const bool cut = ftruncate(fd_, static_cast<off_t>(length)) == 0;
    if (!cut) {
        (void)ftruncate(fd_, 0);
    }
    // Only now, with the output at its final length, may an interrupt end
    // the process without emptying it.
    release_interrupts();
    close(fd_);
    fd_ = -1;
    return cut;
}

void OutputArea::release() {
    discard();
    data_ = nullptr;
    size_ = 0;
}

Status write_result(OutputArea& area, std::size_t length, File& output, const FileName& name,
                    void (*say_summary)(unsigned long, unsigned long), unsigned long from,
                    unsigned long to) {
    if (!area.store(length)) {
        say_write_failed(name.c_str());
        return Status::output_failed;
    }
    say_summary(from, to);
    if (!output.close()) {
        say_close_failed(name.c_str());
        return Status::output_failed;
    }
    say_output_name(name.c_str());
    return Status::ok;
}

std::optional<Status> fault_ending(Fault fault, const FileName& output_name) {
    switch (fault) {
        case Fault::input:
            say(msg::kInputError);
            return Status::input_error;
        case Fault::output:
            say_write_failed(output_name.c_str());
            return Status::output_failed;
        case Fault::none:
            break;
    }
    return std::nullopt;
}

namespace {

// The spans a run over mapped files guards, set before its handler is
// installed.
struct Guarded {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    [[nodiscard]] bool holds(std::uintptr_t address) const {
        return address >= begin && address < end;
    }
};
Guarded guarded_input;
Guarded guarded_output;

// Where each thread that touches the guarded spans goes when a page cannot
// be had, and what it was.
thread_local sigjmp_buf* fault_exit = nullptr;
thread_local Fault fault_seen = Fault::none;

extern "C" void on_bus_error(int signal, siginfo_t* info, void* /*context*/) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    sigjmp_buf* exit = fault_exit;
    const bool input = guarded_input.holds(address);
    if (exit == nullptr || (!input && !guarded_output.holds(address))) {
        // Not one of ours: the default action, as if there were no handler.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
        (void)raise(signal);
        return;
    }
    fault_seen = input ? Fault::input : Fault::output;
    siglongjmp(*exit, 1);
}

// A helper thread that faults the pages of the input and of the output in
// ahead of the call, so that the call finds them mapped. On some virtual
// machines the first touch of every page costs an exit to the host; the
// helper pays it on the second core while the call runs on the first. The
// pages are mapped with MADV_POPULATE_READ and MADV_POPULATE_WRITE, then
// touched: a byte of each input page is read, and zero is added to a byte
// of each output page, atomically, which changes nothing the call wrote
// there. The output is prepared only up to kAhead past the last page the
// call is seen to have written: a header that announces 4 GiB costs a few
// MiB, not gigabytes. When the call overtakes the helper it faults its own
// pages, as it would without one.
class FaultAhead {
public:
    FaultAhead(std::span<const std::uint8_t> input, std::span<std::uint8_t> output, bool start)
        : input_(input), output_(output) {
        if (!start) {
            return;
        }
        // The helper takes none of the process's asynchronous signals, so an
        // interrupt is always handled by the thread that runs the call.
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
    FaultAhead(const FaultAhead&) = delete;
    FaultAhead& operator=(const FaultAhead&) = delete;
    ~FaultAhead() { stop(); }

    // Waits until the helper has brought in its first pages, so that the
    // call does not start out racing it for the same ones.
    void wait_for_start() const {
        while (started_ && !ahead_.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }

    void stop() {
        stop_ = true;
        if (started_) {
            pthread_join(thread_, nullptr);
            started_ = false;
        }
    }

private:
    static constexpr std::size_t kStep = std::size_t{256} << 10;
    static constexpr std::size_t kAhead = std::size_t{4} << 20;

    static void* start(void* self) {
        sigjmp_buf exit;
        if (sigsetjmp(exit, 1) != 0) {
            // A page that cannot be had: the call meets it too and reports it.
            fault_exit = nullptr;
            static_cast<FaultAhead*>(self)->ahead_ = true;
            return nullptr;
        }
        fault_exit = &exit;
        static_cast<FaultAhead*>(self)->walk();
        fault_exit = nullptr;
        static_cast<FaultAhead*>(self)->ahead_ = true;
        return nullptr;
    }

    void walk() {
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
            // The input goes in step with the output, or ahead when the
            // output has to wait for the call.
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
    bool bring_in(const std::uint8_t* base, std::size_t from, std::size_t to, int advice) {
        const std::uint8_t* first = base + from;
        const std::uint8_t* page_start = first - reinterpret_cast<std::uintptr_t>(first) % kPage;
        const auto length = static_cast<std::size_t>(base + to - page_start);
        // The kernel maps the whole range in one call, which is cheaper than
        // a fault a page; a touch of each page then makes it free for the
        // thread that runs the call, which the mapping alone does not.
        if (populate_works_ &&
            madvise(const_cast<std::uint8_t*>(page_start), length, advice) != 0) {
            if (errno != EINVAL) {
                return false;  // a SIGBUS on access: the file shrank, or an I/O error
            }
            populate_works_ = false;  // a kernel before 5.14: the touches alone
        }
        for (std::size_t offset = 0; offset < length; offset += kPage) {
            auto* byte = const_cast<std::uint8_t*>(std::max(page_start + offset, first));
            if (advice == MADV_POPULATE_READ) {
                (void)*static_cast<const volatile std::uint8_t*>(byte);
            } else {
                __atomic_fetch_add(byte, 0, __ATOMIC_RELAXED);
            }
        }
        return true;
    }

    // How far the call has written, at least. The output starts out as
    // zeros (fresh memory, or room reserved in the file) and the call writes
    // it from the start on, so every page beyond the call's front is still
    // all zeros: looking down from the last page brought in, the first page
    // with a non-zero word (two looked at a page) has been reached. Data
    // with zeros at the front only makes the answer lower, never too high.
    [[nodiscard]] std::size_t written_front(std::size_t known, std::size_t touched) const {
        const auto start = reinterpret_cast<std::uintptr_t>(output_.data());
        if (start % kPage != 0 || touched < kPage) {
            return known;
        }
        const auto reached = [&](std::size_t page) {
            const auto* words =
                reinterpret_cast<const std::uint64_t*>(output_.data() + page * kPage);
            return __atomic_load_n(&words[0], __ATOMIC_RELAXED) != 0 ||
                   __atomic_load_n(&words[kPage / 16], __ATOMIC_RELAXED) != 0;
        };
        for (std::size_t page = touched / kPage; page-- > known / kPage;) {
            if (reached(page)) {
                return page * kPage;
            }
        }
        return known;
    }

    std::span<const std::uint8_t> input_;
    std::span<std::uint8_t> output_;
    bool populate_works_ = true;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ahead_{false};
    pthread_t thread_{};
    bool started_ = false;
};

}  // namespace

Fault run_call(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
               void (*call)(const void*), const void* context, bool fault_ahead) {
    guarded_input = {reinterpret_cast<std::uintptr_t>(input.data()),
                     reinterpret_cast<std::uintptr_t>(input.data() + input.size())};
    guarded_output = {reinterpret_cast<std::uintptr_t>(output.data()),
                      reinterpret_cast<std::uintptr_t>(output.data() + output.size())};
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_sigaction = on_bus_error;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGBUS, &action, &previous);

    Fault fault = Fault::none;
    {
        // Small runs are over before a helper would have started.
        FaultAhead helper(input, output,
                          fault_ahead && input.size() + output.size() >= mapping_threshold());
        helper.wait_for_start();
        sigjmp_buf exit;
        if (sigsetjmp(exit, 1) == 0) {
            fault_exit = &exit;
            call(context);
        } else {
            fault = fault_seen;
        }
        fault_exit = nullptr;
    }
    sigaction(SIGBUS, &previous, nullptr);
    guarded_input = {};
    guarded_output = {};
    return fault;
}

}  // namespace brikk
