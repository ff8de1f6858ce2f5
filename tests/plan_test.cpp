// SPDX-License-Identifier: GPL-2.0-or-later
// A run's plan, made from its figures: where the data lives, whether the
// helper runs, what the call is expected to write; the rule for the
// helper; and the CPU figures as read from the files that hold them.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "plan.hpp"
#include "scratch.hpp"

namespace brikk {
namespace {

using test::kMiB;

TEST(HelperRule, RunsOnlyWithAWholeCpuToSpare) {
    const struct {
        const char* what;
        CpuFigures figures;
        bool runs;
    } cases[] = {
        {"two CPUs, nothing else runs", {2, 0, 1}, true},
        {"one CPU allowed (taskset -c 0)", {1, 0, 1}, false},
        {"two CPUs, one taken by another task", {2, 0, 2}, false},
        {"two CPUs, as many jobs as CPUs", {2, 0, 3}, false},
        {"eight CPUs, six busy", {8, 0, 7}, true},
        {"eight CPUs, all busy", {8, 0, 9}, false},
        {"a quota of 1.5 CPUs", {2, 1.5, 1}, false},
        {"a quota of 2 CPUs", {8, 2, 1}, true},
        {"a quota of 4 CPUs, two allowed", {2, 4, 1}, true},
        {"a quota of 0.5 CPUs", {4, 0.5, 1}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper_pays_off(c.figures), c.runs) << c.what;
    }
}

TEST(Plan, FollowsFromTheFigures) {
    constexpr std::size_t n = 64 * kMiB;
    constexpr std::size_t room = n + n / 16 + 79;
    const CpuFigures idle{2, 0, 1};
    const CpuFigures busy{2, 0, 2};
    const auto brikk = [](bool regular, std::uint64_t size, std::size_t output,
                          std::optional<double> ratio, std::optional<CpuFigures> cpus) {
        return Figures{Program::brikk, regular, size, output, ratio, cpus};
    };
    const auto debrikk = [](bool regular, std::uint64_t payload, std::size_t capacity,
                            std::optional<CpuFigures> cpus) {
        return Figures{Program::debrikk, regular, payload, capacity, std::nullopt, cpus};
    };
    const auto with = [](Figures figures, auto change) {
        change(figures);
        return figures;
    };
    constexpr auto mapped = Backing::mapped;
    constexpr auto memory = Backing::memory;
    constexpr auto scratch = Backing::scratch;
    // A little less than the container the samples suggest.
    const std::size_t half = 12 + static_cast<std::size_t>(0.5 * 0.9 * n);
    const std::size_t whole = 12 + static_cast<std::size_t>(0.99 * 0.9 * n);

    const struct {
        const char* what;
        Figures figures;
        Backing input;
        Backing output;
        bool helper;
        bool bring_in_first;
        std::size_t expected;
    } cases[] = {
        // clang-format off
        {"a small file: memory, read and written once", brikk(true, 1 * kMiB, kMiB + 65615, std::nullopt, std::nullopt), memory, memory, false, false, kMiB + 65615},
        {"a large file that shrinks, a CPU to spare", brikk(true, n, room, 0.5, idle), mapped, mapped, true, false, half},
        {"a large file, no CPU to spare", brikk(true, n, room, 0.5, busy), mapped, mapped, false, true, half},
        {"a large file without samples", brikk(true, n, room, std::nullopt, busy), mapped, mapped, false, true, room},
        {"data that does not shrink: a scratch room", brikk(true, n, room, 0.99, idle), mapped, scratch, true, false, whole},
        {"the samples misjudged it", with(brikk(true, n, room, 0.99, idle), [](Figures& f) { f.misjudged = true; }), mapped, mapped, true, false, whole},
        {"the output's pages could not be had", with(brikk(true, n, room, 0.5, busy), [](Figures& f) { f.output_faulted = true; }), mapped, memory, false, true, half},
        {"a large stream", brikk(false, n, room, 0.5, busy), memory, mapped, false, true, half},
        {"a stream that does not shrink", brikk(false, n, room, 0.99, busy), memory, scratch, false, true, whole},
        {"just below the mapping threshold, brikk's output follows its input", brikk(true, 4 * kMiB - 1, 4 * kMiB + 262222, std::nullopt, busy), memory, memory, false, true, 4 * kMiB + 262222},
        {"debrikk, a small container that restores large", debrikk(true, kMiB, n, idle), memory, mapped, true, false, n},
        {"debrikk, a large container that restores small", debrikk(true, 8 * kMiB, 3 * kMiB, busy), mapped, memory, false, true, 3 * kMiB},
        {"debrikk, a container from a pipe", debrikk(false, 8 * kMiB, n, busy), memory, mapped, false, true, n},
        {"debrikk, a tiny container", debrikk(true, 100, 2000, std::nullopt), memory, memory, false, false, 2000},
        {"the helper forced on for tiny data", with(debrikk(true, 100, 2000, std::nullopt), [](Figures& f) { f.helper_use = HelperUse::always; }), memory, memory, true, false, 2000},
        {"the helper forced off", with(brikk(true, n, room, 0.5, idle), [](Figures& f) { f.helper_use = HelperUse::never; }), mapped, mapped, false, true, half},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Plan plan = plan_run(c.figures);
        EXPECT_EQ(plan.input, c.input);
        EXPECT_EQ(plan.output, c.output);
        EXPECT_EQ(plan.helper, c.helper);
        EXPECT_EQ(plan.bring_in_first, c.bring_in_first);
        EXPECT_EQ(plan.expected_output, c.expected);
    }
}

TEST(Plan, IsMadeAgainFromItsFiguresWithWhatWasLearnt) {
    const Figures figures{Program::brikk, true, 64 * kMiB, 68 * kMiB + 79, 0.99, std::nullopt};
    const Plan first = plan_run(figures);
    ASSERT_EQ(first.output, Backing::scratch);
    const Plan misjudged = plan_again(first, Learnt::misjudged);
    EXPECT_EQ(misjudged.output, Backing::mapped);
    EXPECT_EQ(misjudged.input, first.input);
    const Plan faulted = plan_again(misjudged, Learnt::output_faulted);
    EXPECT_EQ(faulted.output, Backing::memory);
    EXPECT_TRUE(faulted.figures.misjudged) << "what was learnt before still holds";
}

// Writes `text` to `path`, making its folders.
void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(CpuFigures, AreReadFromTheFilesThatHoldThem) {
    test::ScratchFolder folder;
    const std::string membership = (folder / "cgroup").string();
    const std::string groups = (folder / "groups").string();
    const std::string load = (folder / "loadavg").string();
    write_text(membership, "0::/user.slice/job\n");
    write_text(load, "0.52 0.40 0.31 3/211 4242\n");
    const CpuSources sources{membership.c_str(), groups.c_str(), load.c_str()};

    const struct {
        const char* what;
        const char* own;    // cpu.max of the process's group
        const char* above;  // cpu.max of the group above it
        double quota;
    } cases[] = {
        {"no limit anywhere", "max 100000", "max 100000", 0},
        {"a limit on the process's group", "150000 100000", "max 100000", 1.5},
        {"a limit above it", "max 100000", "50000 100000", 0.5},
        {"the smaller of two", "300000 100000", "200000 100000", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(folder / "groups/user.slice/job/cpu.max", c.own);
        write_text(folder / "groups/user.slice/cpu.max", c.above);
        const CpuFigures figures = read_cpu_figures(sources);
        EXPECT_DOUBLE_EQ(figures.quota, c.quota);
        EXPECT_EQ(figures.runnable, 3u);
    }

    // A thread pinned to one CPU sees one; a load file that cannot be read
    // counts this process alone.
    std::filesystem::remove(load);
    CpuFigures pinned;
    std::thread reader([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        pinned = read_cpu_figures(sources);
    });
    reader.join();
    EXPECT_EQ(pinned.allowed, 1u);
    EXPECT_EQ(pinned.runnable, 1u);
}

}  // namespace
}  // namespace brikk
