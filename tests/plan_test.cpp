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

using test::kKiB;
using test::kMiB;

// Checks the planning decisions as results of their inputs alone: CPU figures go into
// helper_pays_off, Figures into plan_run, settings and a size into samples_pay_off, and the
// answers are compared with tables. A plan carries its figures with it, which lets plan_again
// build the next plan from an earlier one and what was learnt since. The last test covers where
// CPU figures come from: files laid out in a scratch folder and the affinity mask of the calling
// thread. The tests share no state and can run in any order.
TEST(HelperRule, RunsOnlyWithAWholeCpuToSpare) {
    const struct {
        const char* what;
        // In order: the CPUs allowed, the quota in CPUs with 0 for no quota, and the runnable
        // tasks. This process counts as one of those tasks, so an idle machine has 1 there, not 0.
        CpuFigures figures;
        // The rows agree with this sum: the smaller of allowed CPUs and quota, less the runnable
        // tasks, must leave at least 1. Eight CPUs with 7 runnable leave 1 and the helper runs; a
        // quota of 1.5 with 1 runnable leaves 0.5 and it does not.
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
    // The room for n bytes of input: 64 MiB gives 68 MiB + 79. The rows for small inputs spell out
    // the same formula: 1 MiB gives 65536 + 79 = 65615 bytes on top, 200 KiB gives 12800 + 79 =
    // 12879.
    constexpr std::size_t room = n + n / 16 + 79;
    const CpuFigures idle{2, 0, 1};
    // The second runnable task takes the CPU that idle leaves over, so rows that differ only in
    // these two show the effect of the helper rule.
    const CpuFigures busy{2, 0, 2};
    constexpr std::size_t brikk_threshold = kBrikkMappingThreshold;
    // The row just below the threshold keeps this same room, so it differs from the row at the
    // threshold by one byte of input only. That shows that brikk's choice follows the size of the
    // data, not the size of the room.
    constexpr std::size_t brikk_room = brikk_threshold + brikk_threshold / 16 + 79;
    constexpr auto brikk = Program::brikk;
    constexpr auto debrikk = Program::debrikk;
    constexpr auto mapped = Backing::mapped;
    constexpr auto memory = Backing::memory;
    constexpr auto scratch = Backing::scratch;
    // Expected of debrikk when the output size is the size restored. brikk's rows keep the
    // default, part, because its room allows for data that grows; so does the debrikk row whose
    // room is only a bound.
    constexpr auto whole = Fill::whole;
    // What the call is expected to write: all of the room, or, where samples
    // were taken, somewhat less than the container they suggest.
    enum class Expected { whole_room, under_samples };
    constexpr auto all = Expected::whole_room;
    // Needs a row that sets a ratio and has an input of n bytes, since the check below computes
    // its limits from both.
    constexpr auto under = Expected::under_samples;

    // The columns in the order a reader takes a plan in, not the tightest.
    struct Row {  // NOLINT(clang-analyzer-optin.performance.Padding)
        const char* what;
        // A row without a ratio stands for a run that took no samples. Two rows close in on where
        // data stops counting as shrinking: 0.979 still gets a mapped output, 0.98 already gets
        // the scratch room.
        Figures figures;
        bool portable = false;  // made by the portable build
        Backing input = memory;
        Backing output = memory;
        // Zero for an output in memory, the full output size for a mapped one, and
        // kScratchReservation for scratch, however large the output may become.
        std::size_t reserved = 0;
        Fill fill = Fill::part;  // of a room in memory
        Expected expected = all;
        bool helper = false;
        // How far the helper would walk the output. It is part of the plan even when no helper
        // runs, so rows without one name it too. It stays 0 for scratch, and a room that is only a
        // bound is cut to eight times the input: 8 MiB for 1 MiB, not 255 MiB.
        std::size_t helper_output = 0;
        // Goes with a scratch output, whether or not the helper runs.
        bool helper_from_end = false;
    };
    // A field that a row leaves out is still checked, against its default in Row: no .reserved
    // means that 0 is expected.
    const Row cases[] = {
        // clang-format off
        {.what = "a small file: memory, read and written once",
         .figures = {.program = brikk, .input_regular = true, .input_size = kMiB, .output_size = kMiB + 65615},
         .input = memory, .output = memory, .expected = all, .helper_output = kMiB + 65615},
        {.what = "an input whose memory would fill 4 KiB pages: mapped, the output still memory",
         .figures = {.program = brikk, .input_regular = true, .input_size = 200 * kKiB, .output_size = 200 * kKiB + 12879},
         .input = mapped, .output = memory, .expected = all, .helper_output = 200 * kKiB + 12879},
        {.what = "the smallest input mapped so",
         .figures = {.program = debrikk, .input_regular = true, .input_size = kSmallInputMappingFrom, .output_size = 512 * kKiB},
         .input = mapped, .output = memory, .fill = whole, .expected = all, .helper_output = 512 * kKiB},
        {.what = "the largest",
         .figures = {.program = debrikk, .input_regular = true, .input_size = kWholeHugePageFrom - 1, .output_size = 512 * kKiB},
         .input = mapped, .output = memory, .fill = whole, .expected = all, .helper_output = 512 * kKiB},
        {.what = "just below it: read",
         .figures = {.program = debrikk, .input_regular = true, .input_size = kSmallInputMappingFrom - 1, .output_size = 512 * kKiB},
         .input = memory, .output = memory, .fill = whole, .expected = all, .helper_output = 512 * kKiB},
        {.what = "from where memory is on huge pages: read",
         .figures = {.program = debrikk, .input_regular = true, .input_size = kWholeHugePageFrom, .output_size = 512 * kKiB},
         .input = memory, .output = memory, .fill = whole, .expected = all, .helper_output = 512 * kKiB},
        {.what = "a stream of that size: read",
         .figures = {.program = brikk, .input_size = 200 * kKiB, .output_size = 200 * kKiB + 12879},
         .input = memory, .output = memory, .expected = all, .helper_output = 200 * kKiB + 12879},
        {.what = "the same with every file mapped (a test's setting)",
         .figures = {.program = brikk, .input_regular = true, .input_size = kMiB, .output_size = kMiB + 65615, .settings = {.mapping_threshold = 0}},
         .input = mapped, .output = mapped, .reserved = kMiB + 65615, .expected = all, .helper_output = kMiB + 65615},
        {.what = "a large file that shrinks, a CPU to spare",
         .figures = {.program = brikk, .input_regular = true, .input_size = n, .output_size = room, .ratio = 0.5, .cpus = idle},
         .input = mapped, .output = mapped, .reserved = room, .expected = under, .helper = true, .helper_output = room},
        {.what = "a large file, no CPU to spare: no helper",
         .figures = {.program = brikk, .input_regular = true, .input_size = n, .output_size = room, .ratio = 0.5, .cpus = busy},
         .input = mapped, .output = mapped, .reserved = room, .expected = under, .helper_output = room},
        {.what = "the helper could not start: none",
         .figures = {.program = brikk, .input_regular = true, .input_size = n, .output_size = room, .ratio = 0.5, .cpus = idle, .helper_failed = true},
         .input = mapped, .output = mapped, .reserved = room, .expected = under, .helper_output = room},
        {.what = "a large file without samples",
         .figures = {.program = brikk, .input_regular = true, .input_size = n, .output_size = room, .cpus = busy},
         .input = mapped, .output = mapped, .reserved = room, .expected = all, .helper_output = room},
        {.what = "samples that save 2 %: the data shrinks",
         .figures = {.program = brikk, .input_regular = true, .input_size = n, .output_size = room, .ratio = 0.979, .cpus = busy},
         .input = mapped, .output = mapped, .reserved = room, .expected = under, .helper_output = room},
        {.what = "samples that save less: a scratch room of one huge page, the helper walking only the input, from its end",
         .figures = {.program = brikk, .input_regular = true, .input_size = n, .output_size = room, .ratio = 0.98, .cpus = idle},
         .input = mapped, .output = scratch, .reserved = kScratchReservation, .expected = under, .helper = true, .helper_from_end = true},
        {.what = "the samples misjudged it",
         .figures = {.program = brikk, .input_regular = true, .input_size = n, .output_size = room, .ratio = 0.99, .cpus = idle, .misjudged = true},
         .input = mapped, .output = mapped, .reserved = room, .expected = under, .helper = true, .helper_output = room},
        {.what = "the output's pages could not be had",
         .figures = {.program = brikk, .input_regular = true, .input_size = n, .output_size = room, .ratio = 0.5, .cpus = busy, .output_faulted = true},
         .input = mapped, .output = memory, .expected = under, .helper_output = room},
        {.what = "a large stream",
         .figures = {.program = brikk, .input_size = n, .output_size = room, .ratio = 0.5, .cpus = busy},
         .input = memory, .output = mapped, .reserved = room, .expected = under, .helper_output = room},
        {.what = "a stream that does not shrink",
         .figures = {.program = brikk, .input_size = n, .output_size = room, .ratio = 0.99, .cpus = busy},
         .input = memory, .output = scratch, .reserved = kScratchReservation, .expected = under, .helper_from_end = true},
        {.what = "just below brikk's mapping threshold: memory, no helper even with a CPU to spare (its pages come a huge page a fault)",
         .figures = {.program = brikk, .input_regular = true, .input_size = brikk_threshold - 1, .output_size = brikk_room, .cpus = idle},
         .input = memory, .output = memory, .expected = all, .helper_output = brikk_room},
        {.what = "at it: mapped, with the helper",
         .figures = {.program = brikk, .input_regular = true, .input_size = brikk_threshold, .output_size = brikk_room, .cpus = idle},
         .input = mapped, .output = mapped, .reserved = brikk_room, .expected = all, .helper = true, .helper_output = brikk_room},
        {.what = "debrikk at its own, lower threshold: the output in place, with the helper",
         .figures = {.program = debrikk, .input_regular = true, .input_size = kMiB, .output_size = kDebrikkMappingThreshold, .cpus = idle},
         .input = memory, .output = mapped, .reserved = kDebrikkMappingThreshold, .fill = whole, .expected = all, .helper = true, .helper_output = kDebrikkMappingThreshold},
        {.what = "debrikk just below it: memory, no helper",
         .figures = {.program = debrikk, .input_regular = true, .input_size = kMiB, .output_size = kDebrikkMappingThreshold - 1, .cpus = idle},
         .input = memory, .output = memory, .fill = whole, .expected = all, .helper_output = kDebrikkMappingThreshold - 1},
        {.what = "debrikk, a small container that restores large",
         .figures = {.program = debrikk, .input_regular = true, .input_size = kMiB, .output_size = n, .cpus = busy},
         .input = memory, .output = mapped, .reserved = n, .fill = whole, .expected = all, .helper_output = n},
        {.what = "debrikk, the same with a CPU to spare",
         .figures = {.program = debrikk, .input_regular = true, .input_size = kMiB, .output_size = n, .cpus = idle},
         .input = memory, .output = mapped, .reserved = n, .fill = whole, .expected = all, .helper = true, .helper_output = n},
        {.what = "debrikk, a large container that restores small",
         .figures = {.program = debrikk, .input_regular = true, .input_size = 8 * kMiB, .output_size = 3 * kMiB, .cpus = busy},
         .input = mapped, .output = memory, .fill = whole, .expected = all, .helper_output = 3 * kMiB},
        {.what = "debrikk, a container from a pipe",
         .figures = {.program = debrikk, .input_size = 8 * kMiB, .output_size = n, .cpus = busy},
         .input = memory, .output = mapped, .reserved = n, .fill = whole, .expected = all, .helper_output = n},
        {.what = "debrikk, a header that announces more than its payload can restore to: the bound is memory, walked no further than eight times the input",
         .figures = {.program = debrikk, .input_size = kMiB, .output_size = 255 * kMiB, .cpus = idle, .room_is_bound = true},
         .input = memory, .output = memory, .expected = all, .helper = true, .helper_output = 8 * kMiB},
        {.what = "debrikk, a tiny container",
         .figures = {.program = debrikk, .input_regular = true, .input_size = 100, .output_size = 2000},
         .input = memory, .output = memory, .fill = whole, .expected = all, .helper_output = 2000},
        {.what = "the helper forced on for tiny data",
         .figures = {.program = debrikk, .input_regular = true, .input_size = 100, .output_size = 2000, .settings = {.helper_use = HelperUse::always}},
         .input = memory, .output = memory, .fill = whole, .expected = all, .helper = true, .helper_output = 2000},
        {.what = "the helper forced off",
         .figures = {.program = brikk, .input_regular = true, .input_size = n, .output_size = room, .ratio = 0.5, .cpus = idle, .settings = {.helper_use = HelperUse::never}},
         .input = mapped, .output = mapped, .reserved = room, .expected = under, .helper_output = room},
        {.what = "the portable build: a large input mapped, the output in memory, no helper",
         .figures = {.program = brikk, .input_regular = true, .input_size = n, .output_size = room, .ratio = 0.5, .cpus = idle}, .portable = true,
         .input = mapped, .output = memory, .expected = under, .helper_output = room},
        {.what = "the portable build: data that does not shrink goes to memory, never to scratch",
         .figures = {.program = brikk, .input_regular = true, .input_size = n, .output_size = room, .ratio = 0.99, .cpus = idle}, .portable = true,
         .input = mapped, .output = memory, .expected = under, .helper_output = room},
        {.what = "the portable build: no helper, even forced on",
         .figures = {.program = debrikk, .input_regular = true, .input_size = kMiB, .output_size = n, .settings = {.helper_use = HelperUse::always}}, .portable = true,
         .input = memory, .output = memory, .fill = whole, .expected = all, .helper_output = n},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Figures figures = c.figures;
        // Set from the row and not from the build under test, so the plans of both kinds of build
        // are checked whichever one runs this.
        figures.linux_mechanisms = !c.portable;
        const Plan plan = plan_run(figures);
        EXPECT_EQ(plan.input, c.input);
        EXPECT_EQ(plan.output, c.output);
        EXPECT_EQ(plan.output_reserved, c.reserved);
        EXPECT_EQ(plan.output_fill, c.fill);
        if (c.expected == Expected::whole_room) {
            EXPECT_EQ(plan.expected_output, figures.output_size);
        } else {
            // The container size the samples suggest. A ratio of 0.5 gives 12 + 33554432 =
            // 33554444 bytes, so the plan must expect less than that but more than 0.8 of it,
            // about 26.8 million. The range leaves the exact margin to plan_run while catching an
            // estimate that is far too low.
            const double suggested = 12 + *figures.ratio * static_cast<double>(n);
            EXPECT_LT(static_cast<double>(plan.expected_output), suggested);
            EXPECT_GT(static_cast<double>(plan.expected_output), 0.8 * suggested);
        }
        EXPECT_EQ(plan.helper, c.helper);
        EXPECT_EQ(plan.helper_output, c.helper_output);
        EXPECT_EQ(plan.helper_input_from_end, c.helper_from_end);
    }
}

// Two limits apply: the data must reach the mapping threshold, below which the output is in memory
// at any ratio, and it must be long enough to hold the samples. Each is tried at its exact value
// and one byte under. A threshold of 0 takes the first limit away so that the second shows alone.
TEST(Plan, SamplesAreTakenWhereTheyCanChangeThePlan) {
    const struct {
        const char* what;
        Settings settings;
        std::uint64_t n;
        bool taken;
    } cases[] = {
        {"data at brikk's mapping threshold", {}, kBrikkMappingThreshold, true},
        {"data below it: memory whatever they say", {}, kBrikkMappingThreshold - 1, false},
        {"every file mapped, data that holds every sample",
         {.mapping_threshold = 0},
         kSamples * kSampleSize,
         true},
        {"every file mapped, data too small to sample",
         {.mapping_threshold = 0},
         kSamples * kSampleSize - 1,
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(samples_pay_off(c.settings, c.n), c.taken) << c.what;
    }
}

TEST(Plan, IsMadeAgainFromItsFiguresWithWhatWasLearnt) {
    // The ratio of 0.99 leads to a scratch output, and the forced helper makes the first plan
    // independent of CPU figures. A later change can then only come from what plan_again was told.
    const Figures figures{.program = Program::brikk,
                          .input_regular = true,
                          .input_size = 64 * kMiB,
                          .output_size = 68 * kMiB + 79,
                          .ratio = 0.99,
                          .settings = {.helper_use = HelperUse::always},
                          .linux_mechanisms = true};
    const Plan first = plan_run(figures);
    // These two stop the test on failure, because the steps below prove something only if they
    // start from scratch with a helper.
    ASSERT_EQ(first.output, Backing::scratch);
    ASSERT_TRUE(first.helper);
    // A helper that failed to start stays off even though the settings still say always.
    const Plan alone = plan_again(first, Learnt::helper_failed);
    EXPECT_FALSE(alone.helper);
    const Plan misjudged = plan_again(alone, Learnt::misjudged);
    // The ratio is still 0.99, which alone would give scratch again; the misjudgement outranks it.
    EXPECT_EQ(misjudged.output, Backing::mapped);
    EXPECT_EQ(misjudged.input, first.input);
    EXPECT_FALSE(misjudged.helper) << "what was learnt before still holds";
    const Plan faulted = plan_again(misjudged, Learnt::output_faulted);
    // Each plan is made from the one before, so this output was mapped until the fault was
    // reported, and memory is what remains.
    EXPECT_EQ(faulted.output, Backing::memory);
    // Looked up in the figures, since an output in memory no longer shows whether the samples were
    // misjudged.
    EXPECT_TRUE(faulted.figures.misjudged) << "what was learnt before still holds";
}

// Writes `text` to `path`, making its folders.
void write_text(const std::filesystem::path& path, const std::string& text) {
    // Folders that exist already are no error, so the same path can be written again for each
    // case.
    std::filesystem::create_directories(path.parent_path());
    // Opening empties the file first, so nothing of a longer earlier text remains. The temporary
    // stream is closed at the end of the statement, which puts the text in the file before
    // anything reads it.
    std::ofstream(path) << text;
}

TEST(CpuFigures, AreReadFromTheFilesThatHoldThem) {
    SKIP_IN_PORTABLE_BUILD("the affinity mask and control groups");
    test::ScratchFolder folder;
    // Kept in named strings because sources is built from pointers into them, and those must stay
    // valid until the last read.
    const std::string membership = (folder / "cgroup").string();
    const std::string groups = (folder / "groups").string();
    const std::string load = (folder / "loadavg").string();
    // The form of a version 2 control group: the path after the second colon, taken below the
    // groups folder, leads to the user.slice/job folder written for each case.
    write_text(membership, "0::/user.slice/job\n");
    // The fourth field holds runnable over total tasks, so 3/211 is where the 3 expected below
    // comes from.
    write_text(load, "0.52 0.40 0.31 3/211 4242\n");
    const CpuSources sources{membership.c_str(), groups.c_str(), load.c_str()};

    const struct {
        const char* what;
        const char* own;    // cpu.max of the process's group
        const char* above;  // cpu.max of the group above it
        // Quota divided by period: 150000 over 100000 is 1.5 CPUs. The word max sets no limit, and
        // 0 stands for none at either level. With 3 CPUs on the group and 2 above it, the smaller
        // holds, since a group cannot exceed its parent.
        double quota;
    } cases[] = {
        {"no limit anywhere", "max 100000", "max 100000", 0},
        {"a limit on the process's group", "150000 100000", "max 100000", 1.5},
        {"a limit above it", "max 100000", "50000 100000", 0.5},
        {"the smaller of two", "300000 100000", "200000 100000", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both levels are rewritten for each case; otherwise a limit from the case before would
        // carry over.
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
    // Runs in a thread of its own because the mask is set for the calling thread: the restriction
    // ends with it, and the thread that runs the tests keeps its CPUs.
    std::thread reader([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        pinned = read_cpu_figures(sources);
    });
    // The join also makes the thread's write to pinned visible here, so no lock is needed.
    reader.join();
    EXPECT_EQ(pinned.allowed, 1u);
    // The fallback is 1, not 0, in keeping with the helper rule, which counts this process among
    // the runnable tasks.
    EXPECT_EQ(pinned.runnable, 1u);
}

}  // namespace
}  // namespace brikk
