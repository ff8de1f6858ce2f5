// The rule that decides whether the helper thread runs, driven with the
// figures a process can see.
#include <gtest/gtest.h>

#include "fault_ahead.hpp"

namespace brikk {
namespace {

TEST(HelperRule, RunsOnlyWithAWholeCpuToSpare) {
    const struct {
        const char* what;
        // In order: CPUs allowed, quota in CPUs (0 means no quota), and runnable tasks, counting
        // this process itself.
        CpuFigures figures;
        // Each row fits one rule: the smaller of allowed and any quota, less the runnable tasks,
        // must leave at least 1. So {8, 0, 7} leaves 1 and runs, while {2, 1.5, 1} leaves 0.5 and
        // does not.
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

TEST(HelperRule, ReadsFiguresThisProcessCanSee) {
    const CpuFigures figures = read_cpu_figures();
    EXPECT_GE(figures.allowed, 1u);
    EXPECT_GE(figures.runnable, 1u) << "this process itself runs";
    // Zero has to pass, since a machine without a quota reports it.
    EXPECT_GE(figures.quota, 0.0);
}

}  // namespace
}  // namespace brikk
