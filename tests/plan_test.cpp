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
#include "platform.hpp"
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
    SKIP_IN_PORTABLE_BUILD("mapped backings and the helper");
    constexpr std::size_t n = 64 * kMiB;
    constexpr std::size_t room = n + n / 16 + 79;
    const CpuFigures idle{2, 0, 1};
    const CpuFigures busy{2, 0, 2};
    const auto brikk = [](bool regular, std::uint64_t size, std::size_t output,
                          std::optional<double> ratio, std::optional<CpuFigures> cpus) {
        return Figures{Program::brikk, regular, size, output, ratio, cpus, {}};
    };
    const auto debrikk = [](bool regular, std::uint64_t payload, std::size_t capacity,
                            std::optional<CpuFigures> cpus) {
        return Figures{Program::debrikk, regular, payload, capacity, std::nullopt, cpus, {}};
    };
    const auto with = [](Figures figures, auto change) {
        change(figures);
        return figures;
    };
    constexpr auto mapped = Backing::mapped;
    constexpr auto memory = Backing::memory;
    constexpr auto scratch = Backing::scratch;
    // What the call is expected to write: all of the room, or, where samples
    // were taken, somewhat less than the container they suggest.
    enum class Expected { whole_room, under_samples };
    constexpr auto all = Expected::whole_room;
    constexpr auto under = Expected::under_samples;
    // The output brought in before the call: as much as is expected.
    constexpr std::size_t as_expected = SIZE_MAX;

    // The columns in the order a reader takes a plan in, not the tightest.
    const struct {  // NOLINT(clang-analyzer-optin.performance.Padding)
        const char* what;
        Figures figures;
        Backing input;
        Backing output;
        Expected expected;
        bool helper;
        std::size_t helper_output;
        bool bring_in_first;
        std::size_t first_output;
    } cases[] = {
        // clang-format off
        {"a small file: memory, read and written once", brikk(true, 1 * kMiB, kMiB + 65615, std::nullopt, std::nullopt), memory, memory, all, false, kMiB + 65615, false, kMiB + 65615},
        {"the same with every file mapped (a test's setting)", with(brikk(true, 1 * kMiB, kMiB + 65615, std::nullopt, std::nullopt), [](Figures& f) { f.settings.mapping_threshold = 0; }), mapped, mapped, all, false, kMiB + 65615, false, kMiB + 65615},
        {"a large file that shrinks, a CPU to spare", brikk(true, n, room, 0.5, idle), mapped, mapped, under, true, room, true, as_expected},
        {"a large file, no CPU to spare", brikk(true, n, room, 0.5, busy), mapped, mapped, under, false, room, true, as_expected},
        {"a large file without samples", brikk(true, n, room, std::nullopt, busy), mapped, mapped, all, false, room, true, room},
        {"data that does not shrink: a scratch room, only the input brought in", brikk(true, n, room, 0.99, idle), mapped, scratch, under, true, 0, true, 0},
        {"the samples misjudged it", with(brikk(true, n, room, 0.99, idle), [](Figures& f) { f.misjudged = true; }), mapped, mapped, under, true, room, true, as_expected},
        {"the output's pages could not be had", with(brikk(true, n, room, 0.5, busy), [](Figures& f) { f.output_faulted = true; }), mapped, memory, under, false, room, true, as_expected},
        {"a large stream", brikk(false, n, room, 0.5, busy), memory, mapped, under, false, room, true, as_expected},
        {"a stream that does not shrink", brikk(false, n, room, 0.99, busy), memory, scratch, under, false, 0, true, 0},
        {"just below the mapping threshold, brikk's output follows its input", brikk(true, 4 * kMiB - 1, 4 * kMiB + 262222, std::nullopt, busy), memory, memory, all, false, 4 * kMiB + 262222, true, 4 * kMiB + 262222},
        {"debrikk, a small container that restores large: eight times the input brought in first", debrikk(true, kMiB, n, idle), memory, mapped, all, true, n, true, 8 * kMiB},
        {"debrikk, a large container that restores small", debrikk(true, 8 * kMiB, 3 * kMiB, busy), mapped, memory, all, false, 3 * kMiB, true, 3 * kMiB},
        {"debrikk, a container from a pipe", debrikk(false, 8 * kMiB, n, busy), memory, mapped, all, false, n, true, n},
        {"debrikk, a tiny container", debrikk(true, 100, 2000, std::nullopt), memory, memory, all, false, 2000, false, 800},
        {"the helper forced on for tiny data, nothing brought in without it", with(debrikk(true, 100, 2000, std::nullopt), [](Figures& f) { f.settings.helper_use = HelperUse::always; }), memory, memory, all, true, 2000, false, 800},
        {"the helper forced off", with(brikk(true, n, room, 0.5, idle), [](Figures& f) { f.settings.helper_use = HelperUse::never; }), mapped, mapped, under, false, room, true, as_expected},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Plan plan = plan_run(c.figures);
        EXPECT_EQ(plan.input, c.input);
        EXPECT_EQ(plan.output, c.output);
        if (c.expected == Expected::whole_room) {
            EXPECT_EQ(plan.expected_output, c.figures.output_size);
        } else {
            const double suggested = 12 + *c.figures.ratio * static_cast<double>(n);
            EXPECT_LT(static_cast<double>(plan.expected_output), suggested);
            EXPECT_GT(static_cast<double>(plan.expected_output), 0.8 * suggested);
        }
        EXPECT_EQ(plan.helper, c.helper);
        EXPECT_EQ(plan.helper_output, c.helper_output);
        EXPECT_EQ(plan.bring_in_first, c.bring_in_first);
        EXPECT_EQ(plan.first_output,
                  c.first_output == as_expected ? plan.expected_output : c.first_output);
    }
}

TEST(Plan, IsMadeAgainFromItsFiguresWithWhatWasLearnt) {
    SKIP_IN_PORTABLE_BUILD("mapped backings and the scratch room");
    const Figures figures{Program::brikk, true, 64 * kMiB, 68 * kMiB + 79, 0.99, std::nullopt, {}};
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
    SKIP_IN_PORTABLE_BUILD("the affinity mask and control groups");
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
