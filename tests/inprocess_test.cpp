// SPDX-License-Identifier: GPL-2.0-or-later
// The routines driven in-process, each run in a forked child that stops
// itself at an edge of its library call (before it, or after it), where
// the parent, another process, changes its files, fills its file system or
// sends it a signal. Which path a case exercises is fixed by the edge: a
// cut before the call meets the call (a page that cannot be had), a change
// after it meets the run's checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brikk.hpp"
#include "child.hpp"
#include "debrikk.hpp"
#include "expected.hpp"
#include "memory.hpp"
#include "plan.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "scratch.hpp"
#include "steps.hpp"

namespace brikk::test {
namespace {

namespace fs = std::filesystem;

using Routine = Status (*)(std::span<const char* const>);
using Act = std::function<void(const CallReport&)>;

// While alive, `act` is called at each edge of each library call the
// process makes.
class CallHookFor {
public:
    explicit CallHookFor(Act act) : act_(std::move(act)) { set_call_hook(&CallHookFor::at, this); }
    ~CallHookFor() { set_call_hook(nullptr, nullptr); }
    CallHookFor(const CallHookFor&) = delete;
    CallHookFor& operator=(const CallHookFor&) = delete;

private:
    static void at(const CallReport& report, void* self) {
        static_cast<CallHookFor*>(self)->act_(report);
    }
    Act act_;
};

// How a routine run in a child ended.
struct ChildRun {
    ChildEnd end;
    std::optional<Status> status;  // when the child exited with a status
};

// Runs `routine` from `input` to `output` in a child process, with `act`
// called in the child at each edge of each call (where it may stop the
// child, for `when_stopped` to act in the parent), after `setup` in the
// child. The child exits with the routine's status.
ChildRun run_in_child(Routine routine, const fs::path& input, const fs::path& output,
                      const Act& act, const WhenStopped& when_stopped = {},
                      const std::function<void()>& setup = {}) {
    ChildRun run;
    run.end = in_child(
        [&] {
            if (setup) {
                setup();
            }
            const CallHookFor hook(act);
            const std::string in = input.string();
            const std::string out = output.string();
            const char* const args[] = {in.c_str(), out.c_str()};
            const Status status = routine(std::span<const char* const>(args));
            (void)std::fflush(stdout);
            _exit(exit_code(status));
        },
        when_stopped);
    report_child_failures(run.end);
    if (run.end.signal == 0 && !run.end.hung) {
        run.status = static_cast<Status>(run.end.status);
    }
    return run;
}

// Changes another process makes to a file.
void rewrite_in_place(const fs::path& path, std::uint64_t offset, std::size_t length) {
    const int fd = open(path.c_str(), O_WRONLY);
    const Bytes other(length, 0x5A);
    ASSERT_EQ(pwrite(fd, other.data(), length, static_cast<off_t>(offset)),
              static_cast<ssize_t>(length));
    close(fd);
}

// Overwrites in place and puts the modification time back, as a tool that
// keeps time stamps does: the size and that time tell nothing.
void rewrite_keeping_time(const fs::path& path, std::uint64_t offset, std::size_t length) {
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    rewrite_in_place(path, offset, length);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Cuts the file to nothing and gives it its length back: the same length,
// the data gone.
void cut_and_regrow(const fs::path& path) {
    const auto length = fs::file_size(path);
    fs::resize_file(path, 0);
    fs::resize_file(path, length);
}

// Punches a hole of `length` bytes at `offset`, keeping the length.
void punch_hole(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                        static_cast<off_t>(length)),
              0);
    close(fd);
}

void append(const fs::path& path, std::size_t length) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    const Bytes more(length, 0x33);
    ASSERT_EQ(write(fd, more.data(), length), static_cast<ssize_t>(length));
    close(fd);
}

const char* edge_name(CallEdge edge) { return edge == CallEdge::starts ? "starts" : "ended"; }

// Both ways a run can go: with the helper bringing pages in, and without.
class OtherProcesses : public ::testing::TestWithParam<HelperUse> {
protected:
    void SetUp() override { set_helper_use(GetParam()); }
    void TearDown() override { set_helper_use(HelperUse::automatic); }
};

INSTANTIATE_TEST_SUITE_P(Helper, OtherProcesses,
                         ::testing::Values(HelperUse::always, HelperUse::never),
                         [](const auto& param_info) {
                             return param_info.param == HelperUse::always ? "On" : "Off";
                         });

TEST_P(OtherProcesses, FilesChangedDuringTheRunAreReportedNeverStored) {
    SKIP_IN_PORTABLE_BUILD("mapped files, change notification");
    // Large enough to be mapped, input and output, both ways.
    ScratchFolder folder;
    const Bytes data = mixed_data(24 * kMiB);
    const std::uint64_t n = data.size();
    const Bytes container = make_container(data);
    const std::uint64_t c = container.size();
    const fs::path text = folder / "data.bin";
    const fs::path packed = folder / "data.lzo";
    const fs::path restored = folder / "out.bin";

    // Each case is made while the run is stopped at `edge` of its first
    // call. Before the call (starts), a cut meets the call as a page that
    // cannot be had, `fault`; after it (ended), every change meets the
    // run's checks: the input's length and times, the output's length and
    // its watch.
    const struct {
        const char* what;
        bool compress;  // brikk from text to packed, else debrikk from packed to restored
        CallEdge edge;
        std::function<void()> change;
        Status status;
        Fault fault = Fault::none;  // how the call ended
    } cases[] = {
        // clang-format off
        {"brikk, input cut to one page", true, CallEdge::starts, [&] { fs::resize_file(text, 4096); }, Status::input_error, Fault::input},
        {"brikk, input cut by less than a page", true, CallEdge::ended, [&] { fs::resize_file(text, n - 100); }, Status::input_error},
        {"brikk, input cut in half", true, CallEdge::ended, [&] { fs::resize_file(text, n / 2); }, Status::input_error},
        {"brikk, input rewritten in place", true, CallEdge::ended, [&] { rewrite_in_place(text, n / 2, 4096); }, Status::input_error},
        {"brikk, input appended to", true, CallEdge::ended, [&] { append(text, 5000); }, Status::input_error},
        {"brikk, input rewritten in place, then grown", true, CallEdge::ended, [&] { rewrite_in_place(text, n / 2, 4096); append(text, 1); }, Status::input_error},
        {"brikk, input rewritten in place, its time put back", true, CallEdge::ended, [&] { rewrite_keeping_time(text, n / 2, 4096); }, Status::input_error},
        {"brikk, output cut to one page", true, CallEdge::starts, [&] { fs::resize_file(packed, 4096); }, Status::output_failed, Fault::output},
        {"brikk, output cut in half", true, CallEdge::ended, [&] { fs::resize_file(packed, fs::file_size(packed) / 2); }, Status::output_failed},
        {"brikk, output cut and regrown", true, CallEdge::ended, [&] { cut_and_regrow(packed); }, Status::output_failed},
        {"brikk, output overwritten", true, CallEdge::ended, [&] { rewrite_in_place(packed, 0, 64 * kKiB); }, Status::output_failed},
        {"brikk, hole punched in the output", true, CallEdge::ended, [&] { punch_hole(packed, 0, 64 * kKiB); }, Status::output_failed},
        {"debrikk, container cut to one page", false, CallEdge::starts, [&] { fs::resize_file(packed, 4096); }, Status::input_error, Fault::input},
        {"debrikk, container rewritten in place", false, CallEdge::ended, [&] { rewrite_in_place(packed, c / 2, 4096); }, Status::input_error},
        {"debrikk, container appended to", false, CallEdge::ended, [&] { append(packed, 5000); }, Status::input_error},
        {"debrikk, container rewritten in place, then grown", false, CallEdge::ended, [&] { rewrite_in_place(packed, c / 2, 4096); append(packed, 1); }, Status::input_error},
        {"debrikk, container rewritten in place, its time put back", false, CallEdge::ended, [&] { rewrite_keeping_time(packed, c / 2, 4096); }, Status::input_error},
        {"debrikk, output cut to one page", false, CallEdge::starts, [&] { fs::resize_file(restored, 4096); }, Status::output_failed, Fault::output},
        {"debrikk, output cut within its last page", false, CallEdge::ended, [&] { fs::resize_file(restored, n - 100); }, Status::output_failed},
        {"debrikk, output cut in half", false, CallEdge::ended, [&] { fs::resize_file(restored, n / 2); }, Status::output_failed},
        {"debrikk, output cut and regrown", false, CallEdge::ended, [&] { cut_and_regrow(restored); }, Status::output_failed},
        {"debrikk, output overwritten", false, CallEdge::ended, [&] { rewrite_in_place(restored, 0, 64 * kKiB); }, Status::output_failed},
        {"debrikk, hole punched in the output", false, CallEdge::ended, [&] { punch_hole(restored, 0, 64 * kKiB); }, Status::output_failed},
        // clang-format on
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        write_file(text, data);
        write_file(packed, container);
        const fs::path& output = k.compress ? packed : restored;
        fs::remove(output);
        const ChildRun run = run_in_child(
            k.compress ? run_brikk : run_debrikk, k.compress ? text : packed, output,
            [&](const CallReport& report) {
                if (report.edge == k.edge && report.call == 1) {
                    child_check(report.input_mapped && report.output_mapped,
                                "input and output are mapped when they are changed");
                    stop_here();
                }
                if (report.edge == CallEdge::ended) {
                    child_check(report.call == 1, "one call");
                    child_check(report.fault == k.fault,
                                std::string("the call ended with fault ") +
                                    std::to_string(static_cast<int>(report.fault)));
                }
            },
            [&](pid_t, int) { k.change(); });
        // The change was made once, at the edge the case names.
        EXPECT_EQ(run.end.stops, 1) << "stopped at " << edge_name(k.edge);
        ASSERT_TRUE(run.status) << "ended by signal " << run.end.signal;
        EXPECT_EQ(*run.status, k.status);
        EXPECT_EQ(run.end.out,
                  k.status == Status::input_error ? kInputError : write_error(output.string()));
        EXPECT_EQ(fs::file_size(output), 0u);
    }
}

TEST(InputChanges, InputsMappedBelowTheMappingThresholdAreCheckedLikeLargeOnes) {
    SKIP_IN_PORTABLE_BUILD("the fault guard's report of a mapped input");
    // Sizes at which only the input is mapped, with the default settings:
    // the output is memory, and what the output held stays.
    ScratchFolder folder;
    const Bytes data = mixed_data(480 * kKiB);
    const Bytes container = make_container(data);
    ASSERT_GE(container.size() - 12, kSmallInputMappingFrom);
    ASSERT_LT(data.size(), kWholeHugePageFrom);
    const std::uint64_t c = container.size();
    const fs::path text = folder / "data.bin";
    const fs::path packed = folder / "data.lzo";
    const fs::path output = folder / "earlier";
    const Bytes earlier(1000, 0x45);
    const struct {
        const char* what;
        bool compress;
        CallEdge edge;
        std::function<void()> change;
        Fault fault = Fault::none;
    } cases[] = {
        // clang-format off
        {"brikk, input cut to one page", true, CallEdge::starts, [&] { fs::resize_file(text, 4096); }, Fault::input},
        {"brikk, input rewritten in place, its time put back", true, CallEdge::ended, [&] { rewrite_keeping_time(text, data.size() / 2, 4096); }},
        {"debrikk, container cut to one page", false, CallEdge::starts, [&] { fs::resize_file(packed, 4096); }, Fault::input},
        {"debrikk, container appended to", false, CallEdge::ended, [&] { append(packed, 5000); }},
        {"debrikk, container rewritten in place, its time put back", false, CallEdge::ended, [&] { rewrite_keeping_time(packed, c / 2, 4096); }},
        // clang-format on
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        write_file(text, data);
        write_file(packed, container);
        write_file(output, earlier);
        const ChildRun run = run_in_child(
            k.compress ? run_brikk : run_debrikk, k.compress ? text : packed, output,
            [&](const CallReport& report) {
                if (report.edge == k.edge) {
                    child_check(report.input_mapped && !report.output_mapped,
                                "only the input is mapped");
                    stop_here();
                }
                if (report.edge == CallEdge::ended) {
                    child_check(report.fault == k.fault, "the call ended with the fault named");
                }
            },
            [&](pid_t, int) { k.change(); });
        EXPECT_EQ(run.end.stops, 1);
        ASSERT_TRUE(run.status) << "ended by signal " << run.end.signal;
        EXPECT_EQ(*run.status, Status::input_error);
        EXPECT_EQ(run.end.out, kInputError);
        EXPECT_EQ(read_file(output), earlier);
    }
}

TEST(InputChanges, OnFileSystemsWithWholeSecondTimesOnlyThoseOfTheOpeningSecondGoUnseen) {
    SKIP_IN_PORTABLE_BUILD("mapped files");
    // An input's change is seen by its length and times. Where times count
    // whole seconds, a rewrite at the same length in the second the run
    // opened the input leaves them as they were: it goes unseen. Made once
    // the call has used the input, it cannot touch the result, which is
    // then stored whole. One made once the second has turned is reported.
    ScratchFolder folder;
    const SecondsFileSystem ext2(folder / "ext2.img", folder / "ext2", "64M");
    if (!ext2.mounted()) {
        GTEST_SKIP() << "cannot make and mount an ext2 file system here";
    }
    const Bytes data = mixed_data(8 * kMiB);
    const Bytes container = make_container(data);
    const fs::path input = folder / "ext2/data.bin";
    const fs::path output = folder / "data.lzo";
    const auto change_time = [&] {
        struct stat status {};
        EXPECT_EQ(stat(input.c_str(), &status), 0);
        return status.st_ctim;
    };
    for (const bool second_turned : {false, true}) {
        SCOPED_TRACE(second_turned ? "made once the second has turned" : "made in the same second");
        bool same_second = false;
        // A rewrite meant for the opening second can miss it (the second
        // turns between the two): tried again, a few times at most.
        for (int attempt = 0; attempt < 5; ++attempt) {
            write_file(input, data);
            const timespec opened = change_time();
            const ChildRun run = run_in_child(
                run_brikk, input, output,
                [&](const CallReport& report) {
                    if (report.edge == CallEdge::ended) {
                        child_check(report.input_mapped, "the input is mapped");
                        stop_here();
                    }
                },
                [&](pid_t, int) {
                    if (second_turned) {
                        // An event of the clock the file system stamps
                        // times with, bounded: its next second.
                        const auto deadline =
                            std::chrono::steady_clock::now() + std::chrono::seconds(3);
                        timespec now{};
                        do {
                            clock_gettime(CLOCK_REALTIME_COARSE, &now);
                        } while (now.tv_sec <= opened.tv_sec &&
                                 std::chrono::steady_clock::now() < deadline);
                    }
                    rewrite_keeping_time(input, data.size() / 2, 4096);
                });
            ASSERT_TRUE(run.status) << "ended by signal " << run.end.signal;
            same_second = change_time().tv_sec == opened.tv_sec;
            if (same_second == second_turned) {
                continue;  // not the case this round is for
            }
            if (same_second) {
                EXPECT_EQ(*run.status, Status::ok) << run.end.out;
                EXPECT_TRUE(read_file(output) == container);
            } else {
                EXPECT_EQ(*run.status, Status::input_error);
                EXPECT_EQ(run.end.out, kInputError);
                EXPECT_EQ(fs::file_size(output), 0u);
            }
            break;
        }
        EXPECT_NE(same_second, second_turned) << "the case was never made";
    }
}

TEST(InputChanges, OnAFuseViewThatCachesAttributesTheFileSystemItselfIsAsked) {
    SKIP_IN_PORTABLE_BUILD("fresh attributes through statx");
    // A read-only bindfs view that keeps attributes for a second answers a
    // plain fstat from its cache (reading through it invalidates nothing
    // there): a rewrite of the file beneath it, made once the call has read
    // the mapped input, would show nothing. The run's checks ask the file
    // system itself, and see it.
    ScratchFolder folder;
    fs::create_directories(folder / "src");
    // Both files large enough to be mapped.
    const Bytes data = mixed_data(16 * kMiB);
    const Bytes container = make_container(data);
    ASSERT_GE(container.size(), kDebrikkMappingThreshold);
    write_file(folder / "src/data.bin", data);
    write_file(folder / "src/data.lzo", container);
    const CommandMount view(folder / "view", "bindfs -r -o attr_timeout=1 '" +
                                                 (folder / "src").string() + "' '" +
                                                 (folder / "view").string() + "'");
    if (!view.mounted()) {
        GTEST_SKIP() << "cannot mount bindfs here";
    }
    for (const auto& [routine, name] :
         {std::pair<Routine, const char*>{run_brikk, "data.bin"}, {run_debrikk, "data.lzo"}}) {
        SCOPED_TRACE(name);
        const fs::path beneath = folder / "src" / name;
        const fs::path output = folder / "out";
        const ChildRun run = run_in_child(
            routine, folder / "view" / name, output,
            [&](const CallReport& report) {
                if (report.edge == CallEdge::ended) {
                    child_check(report.input_mapped, "the input is mapped");
                    stop_here();
                }
            },
            [&](pid_t, int) { rewrite_in_place(beneath, fs::file_size(beneath) / 2, 4096); });
        EXPECT_EQ(run.end.stops, 1);
        ASSERT_TRUE(run.status) << "ended by signal " << run.end.signal;
        EXPECT_EQ(*run.status, Status::input_error) << run.end.out;
        EXPECT_EQ(run.end.out, kInputError);
        EXPECT_EQ(fs::file_size(output), 0u);
    }
}

TEST_P(OtherProcesses, PagesTheFileSystemCannotGiveAfterAllAreWrittenFromMemory) {
    SKIP_IN_PORTABLE_BUILD("the output reserved and mapped");
    // The output's reserved room is taken from under it as the call starts
    // (a hole punched in its second half, the file system shrunk to what it
    // holds), as on a file system that promised room it has not got: the
    // call's store faults while the output keeps its length, and the run
    // writes its result from memory instead. The room comes back once the
    // call has faulted.
    ScratchFolder folder;
    const std::string room = "size=48m";
    const SmallFileSystem small(folder / "small", "48m");
    if (!small.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(small.error());
    }
    const Bytes data = sample_text(16 * kMiB);
    const Bytes container = make_container(data);
    const std::uint64_t n = data.size();
    write_file(folder / "data.bin", data);
    write_file(folder / "data.lzo", container);

    const struct {
        const char* what;
        Routine routine;
        fs::path input;
        fs::path output;
        std::uint64_t written;  // what the call writes
        Bytes result;
    } cases[] = {
        {"brikk", run_brikk, folder / "data.bin", folder / "small/data.lzo", container.size(),
         container},
        {"debrikk", run_debrikk, folder / "data.lzo", folder / "small/data.bin", n, data},
    };
    for (const auto& c : cases) {
        for (const bool memory_runs_out : {false, true}) {
            SCOPED_TRACE(std::string(c.what) +
                         (memory_runs_out ? ", no memory for the second call" : ""));
            if (memory_runs_out && !kMemoryLimitsWork) {
                std::cout << "case skipped (no memory limit under the sanitizers)\n";
                continue;
            }
            std::uint64_t reserved = 0;
            bool shrunk = false;
            const ChildRun run = run_in_child(
                c.routine, c.input, c.output,
                [&](const CallReport& report) {
                    if (report.edge == CallEdge::starts && report.call == 1) {
                        child_check(report.output_mapped, "the output is mapped");
                        if (memory_runs_out) {
                            // Less address space than the run holds now:
                            // the output's mapping, given back, leaves too
                            // little for its memory.
                            struct rlimit limit {};
                            getrlimit(RLIMIT_AS, &limit);
                            std::ifstream status("/proc/self/status");
                            std::string line;
                            while (std::getline(status, line) && line.rfind("VmSize:", 0) != 0) {
                            }
                            const auto held =
                                static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
                            limit.rlim_cur = held - report.room / 2;
                            child_check(setrlimit(RLIMIT_AS, &limit) == 0, "setrlimit");
                        }
                        stop_here();
                    }
                    if (report.edge == CallEdge::ended && report.call == 1) {
                        child_check(report.fault == Fault::output,
                                    "the first call's store faulted");
                        stop_here();
                    }
                    if (report.edge == CallEdge::starts && report.call == 2) {
                        child_check(!report.output_mapped, "the second call writes to memory");
                    }
                },
                [&](pid_t, int stop) {
                    if (stop == 1) {
                        reserved = fs::file_size(c.output);
                        punch_hole(c.output, c.written / 2, reserved - c.written / 2);
                        shrunk = small.remount("size=" + std::to_string(small.used()));
                    } else {
                        EXPECT_TRUE(small.remount(room));
                    }
                });
            ASSERT_TRUE(shrunk) << "the file system could not be shrunk to what it holds";
            EXPECT_EQ(run.end.stops, 2) << "stopped as the call started and once it faulted";
            ASSERT_TRUE(run.status) << "ended by signal " << run.end.signal;
            if (!memory_runs_out) {
                EXPECT_EQ(*run.status, Status::ok) << run.end.out;
                EXPECT_TRUE(read_file(c.output) == c.result);
            } else {
                EXPECT_EQ(*run.status, Status::out_of_memory);
                EXPECT_EQ(run.end.out, kOutOfMemory);
                EXPECT_EQ(fs::file_size(c.output), 0u);
            }
            fs::remove(c.output);
        }
    }
}

// Every test below runs twice: as the programs run alone on this machine
// (with the helper thread where a CPU is free), and pinned to one CPU, as
// in a container limited to one CPU (without it).
class Cpus : public ::testing::TestWithParam<bool> {
protected:
    // In the child: pinned to CPU 0 when the test asks for one CPU.
    [[nodiscard]] static std::function<void()> setup(std::function<void()> more = {}) {
        return [one_cpu = GetParam(), more = std::move(more)] {
            if (one_cpu) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(0, &one);
                child_check(sched_setaffinity(0, sizeof one, &one) == 0, "pinned to CPU 0");
            }
            if (more) {
                more();
            }
        };
    }
};

INSTANTIATE_TEST_SUITE_P(Run, Cpus, ::testing::Bool(), [](const auto& param_info) {
    return param_info.param ? "PinnedToOneCpu" : "Alone";
});

TEST_P(Cpus, ASignalThatEndsTheRunLeavesAnEmptyOutput) {
    SKIP_IN_PORTABLE_BUILD("the output reserved at full length");
    // The signal is sent while the run is stopped as its call starts, with
    // the output reserved (the scratch room of data that does not shrink:
    // one huge page), and arrives when it goes on, under the fault guard.
    ScratchFolder folder;
    const Bytes data = mixed_data(8 * kMiB);
    const Bytes container = make_container(data);
    write_file(folder / "data.bin", data);
    write_file(folder / "data.lzo", container);
    write_file(folder / "random.bin", random_bytes(8 * kMiB));
    const std::uint64_t n = data.size();
    const fs::path out = folder / "out";

    const struct {
        const char* name;
        Routine routine;
        fs::path input;
        std::uint64_t reserved;  // the output's length while the call runs
        Bytes result;
    } programs[] = {
        {"brikk", run_brikk, folder / "data.bin", 12 + n + n / 16 + 67, container},
        {"debrikk", run_debrikk, folder / "data.lzo", n, data},
        {"brikk, data that does not shrink", run_brikk, folder / "random.bin", 2 * kMiB, {}},
    };
    // Interrupts, Ctrl-\\, the user's signals, timers, CPU limits, real-time,
    // and a bus error that a process sends, which is no lost page. SIGHUP
    // ignored by the caller stays ignored: the run goes on to its end. The
    // two signals the C library keeps for itself are its own: one ends the
    // run without emptying the output (no exit status, as after SIGKILL),
    // or, 33 once the helper's thread has made the C library take it, is
    // ignored; never status 0 with another output than the result.
    const struct {
        int signal;
        bool reserved = false;
        bool ignored_by_caller = false;
    } signals[] = {{SIGINT},
                   {SIGTERM},
                   {SIGHUP},
                   {SIGQUIT},
                   {SIGUSR1},
                   {SIGUSR2},
                   {SIGALRM},
                   {SIGXCPU},
                   {SIGBUS},
                   {SIGRTMIN + 3},
                   {32, true},
                   {33, true},
                   {SIGHUP, false, true}};
    for (const auto& p : programs) {
        for (const auto& s : signals) {
            SCOPED_TRACE(std::string(p.name) + ", signal " + std::to_string(s.signal) +
                         (s.ignored_by_caller ? ", ignored by the caller" : ""));
            fs::remove(out);
            std::uint64_t length_when_sent = 0;
            const ChildRun run = run_in_child(
                p.routine, p.input, out,
                [&](const CallReport& report) {
                    if (report.edge == CallEdge::starts && report.call == 1) {
                        stop_here();
                    }
                },
                [&](pid_t child, int) {
                    length_when_sent = fs::file_size(out);
                    kill(child, s.signal);
                },
                setup([&] {
                    if (s.ignored_by_caller) {
                        (void)std::signal(s.signal, SIG_IGN);
                    }
                }));
            EXPECT_EQ(run.end.stops, 1);
            EXPECT_EQ(length_when_sent, p.reserved)
                << "sent with the output at its reserved length";
            if (s.reserved && !run.status) {
                EXPECT_EQ(run.end.signal, s.signal) << "exit status " << run.end.status;
                continue;
            }
            if (s.ignored_by_caller || s.reserved) {
                ASSERT_TRUE(run.status) << "ended by signal " << run.end.signal;
                EXPECT_EQ(*run.status, Status::ok) << run.end.out;
                EXPECT_TRUE(read_file(out) == p.result);
                continue;
            }
            EXPECT_EQ(run.end.signal, s.signal) << "exit status " << run.end.status;
            EXPECT_EQ(run.end.out, "");
            EXPECT_EQ(fs::file_size(out), 0u);
        }
    }
}

TEST_P(Cpus, OutputsWrittenFromMemoryAreGuardedUntilClosed) {
    // Outputs below the mapping threshold are written with one write from
    // memory. From before that write until the output is closed, an ending
    // signal empties it; another process that writes to it, cuts it or
    // grows it meanwhile ends the run with status 4 and an empty output.
    // Each is done while the run is stopped once its result is written, on
    // the scratch folder's file system, a tmpfs and ext2 (whose times count
    // whole seconds).
    ScratchFolder folder;
    const SmallFileSystem tmpfs(folder / "tmpfs", "16m");
    const SecondsFileSystem ext2(folder / "ext2.img", folder / "ext2", "16M");
    std::vector<fs::path> places = {folder.path()};
    for (const auto& [mounted, where] : {std::pair{tmpfs.mounted(), folder / "tmpfs"},
                                         std::pair{ext2.mounted(), folder / "ext2"}}) {
        if (mounted) {
            places.push_back(where);
        } else {
            std::cout << "not mounted here, left out: " << where << '\n';
        }
    }
    const Bytes data = sample_text(1 * kMiB);
    const Bytes container = make_container(data);
    write_file(folder / "data.bin", data);
    write_file(folder / "data.lzo", container);
    fs::path out;
    const struct {
        const char* name;
        Routine routine;
        fs::path input;
        Bytes result;
    } programs[] = {
        {"brikk", run_brikk, folder / "data.bin", container},
        {"debrikk", run_debrikk, folder / "data.lzo", data},
    };
    // The columns in the order a reader takes a case in, not the tightest.
    const struct {  // NOLINT(clang-analyzer-optin.performance.Padding)
        const char* what;
        int signal;                    // sent, or 0
        std::function<void()> change;  // made, or nothing
        bool ignored_by_caller = false;
    } cases[] = {
        {"SIGTERM", SIGTERM, {}},
        {"SIGINT", SIGINT, {}},
        {"SIGHUP", SIGHUP, {}},
        {"SIGHUP ignored by the caller: the run goes on to its end", SIGHUP, {}, true},
        {"grown by another process", 0, [&] { append(out, 5000); }},
        {"cut by another process", 0, [&] { fs::resize_file(out, 100); }},
    };
    for (const auto& place : places) {
        out = place / "out";
        for (const auto& p : programs) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(p.name) + ", " + c.what + ", in " + place.string());
                fs::remove(out);
                bool mapped = true;
                const ChildRun run = run_in_child(
                    p.routine, p.input, out,
                    [&](const CallReport& report) {
                        if (report.edge == CallEdge::stored) {
                            child_check(!report.output_mapped, "written from memory");
                            stop_here();
                        }
                    },
                    [&](pid_t child, int) {
                        mapped = false;
                        if (c.signal != 0) {
                            kill(child, c.signal);
                        } else {
                            c.change();
                        }
                    },
                    setup([&] {
                        if (c.ignored_by_caller) {
                            (void)std::signal(c.signal, SIG_IGN);
                        }
                    }));
                EXPECT_FALSE(mapped) << "stopped once the result was written";
                if (c.ignored_by_caller) {
                    ASSERT_TRUE(run.status) << "ended by signal " << run.end.signal;
                    EXPECT_EQ(*run.status, Status::ok) << run.end.out;
                    EXPECT_TRUE(read_file(out) == p.result);
                    continue;
                }
                EXPECT_EQ(fs::file_size(out), 0u);
                if (c.signal != 0) {
                    EXPECT_EQ(run.end.signal, c.signal) << "exit status " << run.end.status;
                    EXPECT_EQ(run.end.out, "");
                } else {
                    ASSERT_TRUE(run.status) << "ended by signal " << run.end.signal;
                    EXPECT_EQ(*run.status, Status::output_failed);
                    EXPECT_TRUE(
                        run.end.out.ends_with("Error outputing file " + out.string() + "\n"))
                        << run.end.out;
                }
            }
        }
    }
}

TEST(InProcess, TheMappedPathsServeFilesOfAnySize) {
    // With the threshold at 0 every regular file is mapped: the smallest
    // inputs and outputs take the same paths as large ones. Mapping an input
    // is POSIX, and the portable build maps inputs too; only its outputs are
    // written from memory.
    ScratchFolder folder;
    set_mapping_threshold(0);
    const std::size_t per_run = kLinuxBuild ? 2 : 1;
    for (std::size_t size : {std::size_t{1}, std::size_t{32}, std::size_t{4095}, std::size_t{4096},
                             std::size_t{4097}, 300 * kKiB}) {
        SCOPED_TRACE(size);
        const Bytes data = sample_text(size);
        write_file(folder / "data.bin", data);
        const std::string input = (folder / "data.bin").string();
        const std::string packed = (folder / "data.lzo").string();
        const std::string restored = (folder / "out.bin").string();
        const char* const pack_args[] = {input.c_str(), packed.c_str()};
        const char* const restore_args[] = {packed.c_str(), restored.c_str()};
        testing::internal::CaptureStdout();
        // Each run maps its input, and on Linux its output.
        const std::size_t before = files_mapped();
        EXPECT_EQ(run_brikk(pack_args), Status::ok);
        EXPECT_EQ(files_mapped(), before + per_run) << "brikk's input (and output) mapped";
        const Bytes container = read_file(packed);
        if (!container.empty()) {
            EXPECT_EQ(run_debrikk(restore_args), Status::ok);
            EXPECT_EQ(files_mapped(), before + 2 * per_run)
                << "debrikk's input (and output) mapped";
            EXPECT_TRUE(read_file(restored) == data);
        }
        (void)testing::internal::GetCapturedStdout();
        EXPECT_EQ(container.empty(), size <= 32) << "only the smallest do not shrink";
    }
    set_mapping_threshold(std::nullopt);
}

// Data whose samples do not shrink while the whole does: random bytes where
// brikk takes its samples, zeros between them.
Bytes misleading_data(std::size_t size) {
    Bytes data(size, 0);
    const std::size_t stride = (size - kSampleSize) / (kSamples - 1);
    for (std::size_t i = 0; i < kSamples; ++i) {
        const Bytes noise = random_bytes(kSampleSize, static_cast<unsigned>(i + 1));
        std::copy(noise.begin(), noise.end(),
                  data.begin() + static_cast<std::ptrdiff_t>(i * stride));
    }
    return data;
}

TEST(InProcess, MisjudgedDataIsCompressedAgainOnlyWhenTheFirstCallWroteToScratch) {
    // Samples that do not shrink plan a scratch room, whose contents are
    // never the output: when the whole shrinks after all, the call runs again
    // into a room that keeps it. A scratch room that could not be had (a file
    // system without room for its huge page) fell back to memory, which
    // holds the result itself: one call is enough. The portable build never
    // plans scratch.
    ScratchFolder folder;
    const SmallFileSystem small(folder / "small", "1m");
    if (!small.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(small.error());
    }
    const Bytes data = misleading_data(8 * kMiB);
    write_file(folder / "data.bin", data);
    const struct {
        const char* what;
        fs::path output;
        std::vector<Backing> calls;  // what each call's room became
    } cases[] = {
        {"a scratch room, then the output in place", folder / "data.lzo",
         kLinuxBuild ? std::vector{Backing::scratch, Backing::mapped}
                     : std::vector{Backing::memory}},
        {"no room for the scratch room's huge page: memory, once",
         folder / "small/data.lzo",
         {Backing::memory}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Backing> calls;
        const CallHookFor hook([&](const CallReport& report) {
            if (report.edge == CallEdge::starts) {
                calls.push_back(report.output);
            }
        });
        const std::string input = (folder / "data.bin").string();
        const std::string output = c.output.string();
        const char* const args[] = {input.c_str(), output.c_str()};
        testing::internal::CaptureStdout();
        EXPECT_EQ(run_brikk(args), Status::ok);
        (void)testing::internal::GetCapturedStdout();
        EXPECT_EQ(calls, c.calls);
        EXPECT_TRUE(restore_with_library(read_file(c.output)) == data);
        fs::remove(c.output);
    }
}

// Puts a seccomp filter on this process: the system calls it names fail
// from now on with the error it returns.
void set_filter(std::span<const sock_filter> filter) {
    const sock_fprog program{static_cast<unsigned short>(filter.size()),
                             const_cast<sock_filter*>(filter.data())};
    child_check(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0, "no new privileges");
    child_check(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0, "the filter set");
}

// Makes every status query of a file (fstat, stat, statx) fail with EIO in
// this process from now on: a fault the programs cannot cause themselves.
void refuse_status_queries() {
    const sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fstat, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_newfstatat, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_stat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
    };
    set_filter(filter);
}

// Makes statx alone fail with `error` in this process from now on, as
// sandboxes whose filter predates it do (EPERM, ENOSYS); fstat and stat
// still answer.
void refuse_statx(int error) {
    const sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    set_filter(filter);
}

TEST(InProcess, WhereStatxIsRefusedBothProgramsRunAsWhereItIsNot) {
    // Every look at a file falls back to fstat and stat: outputs new and
    // existing, small and written in place, are written as anywhere else,
    // and a copy of the input is refused as ever.
    ScratchFolder folder;
    const struct {
        const char* name;
        Routine routine;
        std::size_t size;
    } programs[] = {
        {"brikk, small", run_brikk, 64 * kKiB},
        {"brikk, large", run_brikk, 8 * kMiB},
        {"debrikk, small", run_debrikk, 64 * kKiB},
        {"debrikk, large", run_debrikk, 8 * kMiB},
    };
    enum class Existing { none, other_bytes, copy_of_input };
    for (const auto& p : programs) {
        const Bytes data = sample_text(p.size);
        const Bytes container = make_container(data);
        const bool compress = p.routine == run_brikk;
        const Bytes& in = compress ? data : container;
        const Bytes& result = compress ? container : data;
        write_file(folder / "input", in);
        for (const int error : {EPERM, ENOSYS}) {
            for (const Existing existing :
                 {Existing::none, Existing::other_bytes, Existing::copy_of_input}) {
                SCOPED_TRACE(::testing::Message() << p.name << ", statx gives " << error
                                                  << ", existing output " << int(existing));
                fs::remove(folder / "out");
                Bytes before;
                if (existing != Existing::none) {
                    before = existing == Existing::copy_of_input ? in : sample_text(999);
                    write_file(folder / "out", before);
                }
                const ChildRun run = run_in_child(
                    p.routine, folder / "input", folder / "out", [](const CallReport&) {}, {},
                    [error] { refuse_statx(error); });
                ASSERT_TRUE(run.status) << "ended by signal " << run.end.signal;
                if (existing == Existing::copy_of_input) {
                    EXPECT_EQ(*run.status, Status::cannot_open_output);
                    EXPECT_EQ(run.end.out, kCannotOpenOutput);
                    EXPECT_TRUE(read_file(folder / "out") == before);
                } else {
                    EXPECT_EQ(*run.status, Status::ok) << run.end.out;
                    EXPECT_TRUE(read_file(folder / "out") == result);
                }
            }
        }
    }
}

TEST(InProcess, AnInputWhoseStatusCannotBeHadIsRefusedLikeOneThatCannotBeOpened) {
    ScratchFolder folder;
    const Bytes data = sample_text(64 * kKiB);
    write_file(folder / "data.bin", data);
    write_file(folder / "data.lzo", make_container(data));
    const struct {
        const char* name;
        Routine routine;
        fs::path input;
        std::string usage;
    } programs[] = {
        {"brikk", run_brikk, folder / "data.bin", brikk_usage()},
        {"debrikk", run_debrikk, folder / "data.lzo", debrikk_usage()},
    };
    for (const auto& p : programs) {
        SCOPED_TRACE(p.name);
        const ChildRun run = run_in_child(
            p.routine, p.input, folder / "out", [](const CallReport&) {}, {},
            refuse_status_queries);
        ASSERT_TRUE(run.status) << "ended by signal " << run.end.signal;
        EXPECT_EQ(*run.status, Status::cannot_open_input);
        EXPECT_EQ(run.end.out, kCannotOpenInput + p.usage);
        EXPECT_FALSE(fs::exists(folder / "out"));
    }
}

// Compresses `data` and restores `container` (its container), each in a
// child that runs `setup` first and `act` at each edge of each call, and
// expects both runs to end with 0 and the exact result.
void both_programs_end_as_anywhere(const Bytes& data, const Bytes& container, const Act& act,
                                   const std::function<void()>& setup) {
    ScratchFolder folder;
    write_file(folder / "data.bin", data);
    write_file(folder / "data.lzo", container);
    const struct {
        const char* name;
        Routine routine;
        fs::path input;
        const Bytes& result;
    } programs[] = {
        {"brikk", run_brikk, folder / "data.bin", container},
        {"debrikk", run_debrikk, folder / "data.lzo", data},
    };
    for (const auto& p : programs) {
        SCOPED_TRACE(p.name);
        const ChildRun run = run_in_child(p.routine, p.input, folder / p.name, act, {}, setup);
        ASSERT_TRUE(run.status) << "ended by signal " << run.end.signal;
        EXPECT_EQ(*run.status, Status::ok) << run.end.out;
        EXPECT_TRUE(read_file(folder / p.name) == p.result);
    }
}

TEST(InProcess, AnOutputThatCannotBeWatchedIsWrittenFromMemory) {
    SKIP_IN_PORTABLE_BUILD("outputs written in place");
    // Without the kernel's word on changes (the per-user limit of inotify
    // instances, a sandbox that refuses it: here a filter that answers
    // inotify_init1 with EMFILE), an output in place could be overwritten
    // unseen: it is written from memory, whose close is checked instead.
    const Bytes data = mixed_data(8 * kMiB);
    both_programs_end_as_anywhere(
        data, make_container(data),
        [](const CallReport& report) {
            if (report.edge == CallEdge::starts) {
                child_check(report.output == Backing::memory, "the output is memory");
            }
        },
        [] {
            const sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_inotify_init1, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            set_filter(filter);
        });
}

TEST(InProcess, WhereTheKernelGivesNoHugePageRunsEndAsAnywhere) {
    // Areas from 512 KiB on (debrikk's output from 256 KiB on) are on whole
    // huge pages, advised MADV_HUGEPAGE; with transparent huge pages off for
    // the process (as where they are off for the system, or memory is too
    // fragmented to give one), they fill a 4 KiB page at a time, and every
    // run ends as anywhere: a size from malloc, one in a plain mapping, one
    // where only debrikk's output is on huge pages, ones above it, one past
    // a huge page and one that is mapped.
    for (const std::size_t size :
         {100 * kKiB, 130 * kKiB, 300 * kKiB, 600 * kKiB, 1 * kMiB, 3 * kMiB, 5 * kMiB}) {
        SCOPED_TRACE(size);
        const Bytes data = sample_text(size);
        both_programs_end_as_anywhere(
            data, make_container(data), [](const CallReport&) {},
            [] {
                child_check(prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0,
                            "transparent huge pages off");
            });
    }
}

// Refuses, from now on in this process, the kernel's copy of this process's
// own words (process_vm_readv, with EPERM, as a sandbox does) and/or the
// populating advice (madvise with MADV_POPULATE_READ or _WRITE, with EINVAL,
// as a kernel before 5.14 does).
void refuse_helper_calls(bool copy, bool populate) {
    constexpr std::uint32_t kAdvice = offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t);
    const sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, copy ? SECCOMP_RET_ERRNO | EPERM : SECCOMP_RET_ALLOW),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_madvise, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kAdvice),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MADV_POPULATE_READ, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MADV_POPULATE_WRITE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, populate ? SECCOMP_RET_ERRNO | EINVAL : SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    set_filter(filter);
}

// Answers, from now on in this process, every sleep with EINTR, as a
// sandbox's filter may.
void interrupt_every_sleep() {
    const sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_nanosleep, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clock_nanosleep, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINTR),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    set_filter(filter);
}

TEST(InProcess, WhereTheKernelRefusesTheHelpersCallsItsRunsEndAsAnywhere) {
    SKIP_IN_PORTABLE_BUILD("the helper thread");
    // The helper learns the call's front from words the kernel copies and
    // has the kernel map the output's pages. Without the copy it stops at
    // its first lead; without populating it leaves the output to the call:
    // either way the call meets the rest of the output's pages itself. A
    // sleep answered at once with EINTR, every time, only shortens the
    // helper's pauses: no run spins on it (the child's bound would end it).
    const Bytes data = mixed_data(16 * kMiB);
    const Bytes container = make_container(data);
    const struct {
        const char* what;
        std::function<void()> refuse;
    } refusals[] = {
        {"the copy refused", [] { refuse_helper_calls(true, false); }},
        {"populating refused", [] { refuse_helper_calls(false, true); }},
        {"both refused", [] { refuse_helper_calls(true, true); }},
        {"every sleep interrupted", interrupt_every_sleep},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        both_programs_end_as_anywhere(
            data, container, [](const CallReport&) {},
            [&r] {
                set_helper_use(HelperUse::always);
                r.refuse();
            });
    }
}

// A field of /proc/self/status given in kB ("VmHWM", "VmSize"), in bytes.
std::uint64_t status_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stoull(line.substr(field.size() + 1)) * 1024;
        }
    }
    return 0;
}

// `container` as the only thing a pipe holds, on standard input.
void container_on_standard_input(const Bytes& container) {
    int ends[2];
    child_check(pipe(ends) == 0, "a pipe");
    (void)fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
    child_check(write(ends[1], container.data(), container.size()) ==
                    static_cast<ssize_t>(container.size()),
                "the container in the pipe");
    close(ends[1]);
    child_check(dup2(ends[0], STDIN_FILENO) == STDIN_FILENO, "the pipe on standard input");
    close(ends[0]);
}

TEST(InProcess, AContainerThroughAPipeCostsNoMoreThanItsPayloadCanRestoreTo) {
    // A header that announces gigabytes ahead of a few bytes of payload,
    // fed through a pipe: the payload's memory follows the bytes that
    // arrive, and the output's room what they can restore to, so the run
    // restores what the payload holds within 64 MiB more address space than
    // it started with, and neither its memory nor the output's file system
    // holds more than a few megabytes beyond the restored data.
    ScratchFolder folder;
    const SmallFileSystem small(folder / "small", "32m");
    if (!small.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(small.error());
    }
    const Bytes text = sample_text(256 * kKiB);
    const Bytes packed = make_container(text);
    Bytes tiny = header_bytes(1u << 30, 1u << 30);
    tiny.insert(tiny.end(), {0x11, 0x00, 0x00});
    Bytes announcing_all = header_bytes(0xFFFFFFFF, 0xFFFFFFFF);
    announcing_all.insert(announcing_all.end(), packed.begin() + 12, packed.end());
    const struct {
        const char* what;
        const Bytes& container;
        Bytes restored;
    } cases[] = {
        {"15 bytes that announce 1 GiB", tiny, {}},
        {"a payload of the library's that announces 4 GiB - 1", announcing_all, text},
    };
    constexpr std::uint64_t kFewMegabytes = 8 * kMiB;
    const fs::path output = folder / "small/out";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(output);
        std::uint64_t start_rss = 0;
        const ChildRun run = run_in_child(
            run_debrikk, "/dev/stdin", output,
            [&](const CallReport& report) {
                if (report.edge != CallEdge::ended) {
                    return;
                }
                const std::uint64_t grown = status_bytes("VmHWM") - start_rss;
                child_check(grown <= c.restored.size() + kFewMegabytes,
                            "memory grew by " + std::to_string(grown) + " bytes");
                struct statvfs room {};
                child_check(statvfs(output.parent_path().c_str(), &room) == 0, "statvfs");
                const std::uint64_t used = (room.f_blocks - room.f_bfree) * room.f_frsize;
                child_check(used <= c.restored.size() + kFewMegabytes,
                            "the file system holds " + std::to_string(used) + " bytes");
            },
            {},
            [&] {
                container_on_standard_input(c.container);
                if (kMemoryLimitsWork) {
                    const rlimit limit{status_bytes("VmSize") + 64 * kMiB, RLIM_INFINITY};
                    child_check(setrlimit(RLIMIT_AS, &limit) == 0, "the address space limited");
                }
                // The peak so far is the test process's: it starts again here.
                std::ofstream("/proc/self/clear_refs") << "5";
                start_rss = status_bytes("VmRSS");
            });
        ASSERT_TRUE(run.status) << "ended by signal " << run.end.signal;
        EXPECT_EQ(*run.status, Status::ok) << run.end.out;
        EXPECT_EQ(run.end.out, decompressed(c.container.size() - 12, c.restored.size()) +
                                   output_file(output.string()));
        EXPECT_TRUE(read_file(output) == c.restored);
    }
}

}  // namespace
}  // namespace brikk::test
