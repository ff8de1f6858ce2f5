// SPDX-License-Identifier: GPL-2.0-or-later
// A run's plan: where its data lives, whether the helper brings pages in
// ahead of the library call, and how much output the call is expected to
// write, decided in one place from the figures of the run.
//
// Contract:
// - plan_run() is pure: a function of its figures alone. Every rule of
//   where a run's data lives and whether the helper runs, and what it
//   brings in, is a line of it or a named constant in this file (the
//   mechanisms' own tuning, such as the helper's step, lead and pace, a
//   stream's growth, the write step or the huge-page rule, stays
//   beside the code it tunes). The programs, InputBytes, OutputRoom and the
//   helper carry a plan out, and decide only what follows from what they
//   meet: falling back to memory where a file cannot be mapped, reserved
//   or watched; the fault guard, raised where a span is a mapped file; the
//   helper leaving the output to the call where the kernel will not
//   populate it or copy the call's words. The output's room then says what
//   it became, and what is learnt from a call is judged by that, not by
//   the plan.
// - A program makes its plan once, where the figures become known (a
//   regular input once opened, a stream once read, a container once its
//   header is read). It is made again only in call_library(), when one of
//   three things is learnt: the helper planned could not start
//   (`helper_failed`), data judged not to shrink shrinks after all, as a
//   call into a room that stayed scratch showed (`misjudged`), or the
//   output's pages could not be had (`output_faulted`). Each is the same
//   call with that fact set.
// - The settings tests change are read once a run (current_settings()) and
//   travel in the figures; gather_figures() is the one place that looks at
//   the machine: the CPU figures are read only for data large enough for the
//   helper, and only when the tests have not forced the helper on or off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "brikk_config.hpp"
#include "console.hpp"
#include "memory.hpp"

namespace brikk {

// Whether the build uses Linux's own mechanisms: the output reserved and
// written in place, the helper thread. Without them (the portable build)
// every output is written from memory; large inputs are mapped in both.
inline constexpr bool kLinuxMechanisms = BRIKK_LINUX != 0;

// debrikk's: files smaller than this are read and written through memory
// (but the inputs of kSmallInputMappingFrom, below): for them a mapping
// costs more than the copy it saves. Against reading files of 4 to 16 MiB
// into huge-page areas (developers.md's table, "mapping threshold"),
// debrikk mapped is as fast or faster in every row.
inline constexpr std::size_t kDebrikkMappingThreshold = std::size_t{4} << 20;

// brikk's, above debrikk's: its inputs of 4 to 5 MiB are read into
// huge-page areas too, where its call runs faster than on a mapping's 4 KiB
// pages. Against the same build mapping from 4 MiB (developers.md's row
// "brikk's mapping threshold"): at 4 MiB reading took 0.78 to 0.85 of the
// time alone, pinned and with every CPU busy, 0.99 to 1.12 cold; at 5 and
// 6 MiB 0.80 to 0.91, but 1.06 and 1.09 to 1.14 cold, at 8 MiB 1.44 cold
// (reading first touches fresh memory): from 5 MiB on brikk maps.
inline constexpr std::size_t kBrikkMappingThreshold = std::size_t{5} << 20;

// Below the mapping threshold, a regular input is still mapped from this
// size until its area would be on huge pages (kWholeHugePageFrom): read,
// it would fill fresh memory 4 KiB at a time, a fault and a copy for each
// page, where its pages in the page cache are mapped 16 to a fault. Measured
// (docs/developers.md's row "inputs of 128 KiB to 512 KiB mapped"): brikk
// on 128 to 384 KiB took 0.79 to 0.92 of the time, debrikk on 1 MiB (a
// 279 KB payload) 0.87; mapped up to 4 MiB instead, brikk lost 7 to 15 % at
// 1 and 2 MiB, where reading into huge pages wins.
inline constexpr std::size_t kSmallInputMappingFrom = std::size_t{128} << 10;

// Below this many bytes of input and output a call is over before a helper
// would have started. Nor does the helper pay where nothing is mapped (data
// under its program's mapping threshold): memory areas' pages come a huge
// page a fault. Measured (developers.md's row "memory areas not brought
// in"): brikk at 2 to 4 MiB took 0.87 to 0.96 of the time of the same build
// bringing them in; debrikk at 3 MiB 1.00 to 1.02.
inline constexpr std::size_t kHelperThreshold = std::size_t{4} << 20;

// Of a room that is only a bound (a header may announce anything the payload
// could restore to), the helper walks no further than this many times the
// input; the call meets the rest itself.
inline constexpr std::size_t kMostOutputPerInput = 8;

// brikk judges its data by what LZO1X-1 makes of this many samples of this
// size, spread evenly over it; smaller data is not sampled.
inline constexpr std::size_t kSamples = 8;
inline constexpr std::size_t kSampleSize = std::size_t{16} << 10;

// Data whose samples save less than 2 % does not shrink (already
// compressed, random): its output is a scratch room.
inline constexpr double kIncompressibleShare = 0.98;

// The call is expected to write this share of the container the samples
// suggest: a page past the estimate costs the call one fault, a page before
// it that the call never writes costs memory the run does not need.
inline constexpr double kExpectedShareOfSamples = 0.9;

// A scratch room is the output file's first huge page, mapped over and over:
// the file is reserved at one huge page, whatever the room's size.
inline constexpr std::size_t kScratchReservation = kHugePage;

// Whether the helper runs: by the CPUs, or, in tests, always or never.
enum class HelperUse { automatic, always, never };

#if BRIKK_TEST_HOOKS
// Tests and fuzzers lower the mapping threshold of both programs to drive
// the mapped paths with small files (0 maps every file that can be mapped;
// none gives each program its own again), and turn the helper on or off
// regardless of the CPUs.
void set_mapping_threshold(std::optional<std::size_t> bytes);
void set_helper_use(HelperUse use);
#endif

// The settings above, as a run reads them once: in the programs, always
// the defaults.
struct Settings {
    // A test's threshold for both programs; none: each program's own.
    std::optional<std::size_t> mapping_threshold{};
    HelperUse helper_use = HelperUse::automatic;
};
Settings current_settings();

// The mapping threshold of a run of `program`.
std::size_t mapping_threshold(const Settings& settings, Program program);

// Where a file's bytes live during the run.
enum class Backing {
    mapped,  // the file's own pages, mapped (an output: reserved and written in place)
    memory,  // memory, filled by one read or written out a step at a time
    // For an output that is not expected to be kept (data that does not
    // shrink): the output file's first huge page mapped over and over. Its
    // contents are not the output; a room of this backing is never stored.
    scratch,
};

// What a process can see cheaply of the CPUs it may use.
struct CpuFigures {
    unsigned allowed = 1;   // CPUs in the process's affinity mask
    double quota = 0;       // CPUs' worth of time its control group allows; 0 for no limit
    unsigned runnable = 1;  // tasks running or waiting for a CPU, this one included
};

// Where the CPU figures are read from; tests point them at files of their own.
struct CpuSources {
    const char* membership = "/proc/self/cgroup";  // the process's control group
    const char* groups = "/sys/fs/cgroup";         // the cgroup2 hierarchy, with cpu.max files
    const char* load = "/proc/loadavg";            // the running count, fourth field
};

// Reads the figures: the affinity mask, cpu.max of the process's control
// group and of those above it, and the running count of the load file.
CpuFigures read_cpu_figures(const CpuSources& sources = {});

// True when a whole CPU is left for the helper: one beyond the caller's own
// among those it may use and its quota allows, and not taken by other tasks.
bool helper_pays_off(const CpuFigures& figures);

// Everything a plan is made from.
struct Figures {
    Program program = Program::brikk;
    bool input_regular = false;        // a regular file, whose pages can be mapped
    std::uint64_t input_size = 0;      // what the call reads: brikk's n, debrikk's payload
    std::size_t output_size = 0;       // the room the call may write into
    std::optional<double> ratio{};     // brikk: the payload's share of its samples, where taken
    std::optional<CpuFigures> cpus{};  // read only where the helper could run
    Settings settings{};
    // The build's: Linux's own mechanisms (an output in place, the helper).
    bool linux_mechanisms = kLinuxMechanisms;
    bool helper_failed = false;   // the helper planned could not start
    bool misjudged = false;       // a call into scratch showed that the data shrinks
    bool output_faulted = false;  // the output's pages could not be had
    // debrikk: the header announces more than the payload can restore to,
    // and the room is that bound, not the size of any output.
    bool room_is_bound = false;
};

// Whether brikk takes samples of `n` bytes of data: only where they can
// change its plan, for data whose room is mapped (below the threshold the
// output is memory whatever they say) and that holds kSamples of them.
bool samples_pay_off(const Settings& settings, std::uint64_t n);

// The figures of a run, with the CPU figures where the helper could run.
Figures gather_figures(const Settings& settings, Program program, bool input_regular,
                       std::uint64_t input_size, std::size_t output_size,
                       std::optional<double> ratio = std::nullopt);

struct Plan {
    Figures figures;  // what it was made from
    Backing input = Backing::memory;
    Backing output = Backing::memory;
    // The output file's length while it is the room (mapped or scratch).
    std::size_t output_reserved = 0;
    // How much of a room in memory the call fills: all of debrikk's (but a
    // bound's), an unknown part of brikk's.
    Fill output_fill = Fill::part;
    std::size_t expected_output = 0;  // how much of the room the call is expected to write
    // Bringing pages in ahead of the call: a helper thread during it, which
    // walks the input and the first `helper_output` bytes of the room
    // (none for a scratch room, whose pages come a huge page at a time).
    bool helper = false;
    std::size_t helper_output = 0;
    // With no output to keep pace with, the helper takes the input from its
    // end while the call takes it from its start.
    bool helper_input_from_end = false;
};

Plan plan_run(const Figures& figures);

// What a run can learn that changes its plan.
enum class Learnt {
    helper_failed,   // the helper planned could not start
    misjudged,       // a call into a room that stayed scratch showed that the data shrinks
    output_faulted,  // the output's pages could not be had
};

// The plan made again from its figures and `fact`.
Plan plan_again(const Plan& plan, Learnt fact);

}  // namespace brikk
