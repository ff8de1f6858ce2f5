// SPDX-License-Identifier: GPL-2.0-or-later
// A run's plan, the figures it is made from, and the rules that make it.
#include "plan.hpp"

#include "brikk_config.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "container.hpp"

namespace brikk {
namespace {

#if BRIKK_TEST_HOOKS
// No threshold set: each program's own.
constexpr std::size_t kOwnThreshold = SIZE_MAX;
std::atomic<std::size_t> threshold{kOwnThreshold};
std::atomic<HelperUse> helper_use{HelperUse::automatic};
#endif

// The first `size` - 1 bytes of a small file such as /proc/loadavg, with a
// terminating NUL; false when it cannot be read.
bool read_small_file(const char* path, char* text, std::size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::size_t length = 0;
    ssize_t got = 0;
    while (length + 1 < size && (got = read(fd, text + length, size - 1 - length)) > 0) {
        length += static_cast<std::size_t>(got);
    }
    close(fd);
    text[length] = '\0';
    return got >= 0;
}

// The smallest quota of cpu.max ("QUOTA PERIOD", or "max PERIOD") from the
// process's control group up to the root; 0 when none is set.
double read_cpu_quota(const CpuSources& sources) {
    // The line "0::PATH" of the membership file names the group.
    char membership[4096];
    char path[PATH_MAX] = "";
    if (read_small_file(sources.membership, membership, sizeof membership)) {
        char* rest = nullptr;
        for (char* line = strtok_r(membership, "\n", &rest); line != nullptr;
             line = strtok_r(nullptr, "\n", &rest)) {
            if (std::strncmp(line, "0::", 3) == 0) {
                (void)std::snprintf(path, sizeof path, "%s", line + 3);
            }
        }
    }
    double quota = 0;
    for (;;) {
        char file[PATH_MAX + 64];
        char limit[128];
        (void)std::snprintf(file, sizeof file, "%s%s/cpu.max", sources.groups, path);
        char allowed[32];
        double period = 0;
        if (read_small_file(file, limit, sizeof limit) &&
            std::sscanf(limit, "%31s %lf", allowed, &period) == 2 &&
            std::strcmp(allowed, "max") != 0 && period > 0) {
            const double cpus = std::strtod(allowed, nullptr) / period;
            if (cpus > 0) {
                quota = quota == 0 ? cpus : std::min(quota, cpus);
            }
        }
        char* last = std::strrchr(path, '/');
        if (path[0] == '\0' || std::strcmp(path, "/") == 0 || last == nullptr) {
            return quota;
        }
        *last = '\0';
    }
}

// The first of "running/total" in the load file: the fewest of a few looks
// a few tens of microseconds apart, since a kernel thread that writes back
// the last run's output is runnable for a moment and then gone.
unsigned read_runnable(const CpuSources& sources) {
    constexpr int kLooks = 4;
    unsigned fewest = UINT_MAX;
    for (int look = 0; look < kLooks; ++look) {
        if (look > 0) {
            // Not retried: an interrupted or refused sleep only looks sooner.
            const timespec pause{0, 30'000};
            (void)nanosleep(&pause, nullptr);
        }
        char load[256];
        double ignored = 0;
        unsigned running = 1;
        if (!read_small_file(sources.load, load, sizeof load) ||
            std::sscanf(load, "%lf %lf %lf %u", &ignored, &ignored, &ignored, &running) != 4) {
            return 1;
        }
        fewest = std::min(fewest, running);
    }
    return fewest;
}

bool looks_incompressible(std::optional<double> ratio) {
    return ratio && *ratio >= kIncompressibleShare;
}

// How much of brikk's room the call is expected to write: a little less
// than the container the samples suggest; all of the room without samples.
std::size_t expected_container(std::optional<double> ratio, std::uint64_t n, std::size_t room) {
    if (!ratio) {
        return room;
    }
    const double payload = *ratio * kExpectedShareOfSamples * static_cast<double>(n);
    return std::min(room, kHeaderSize + static_cast<std::size_t>(payload));
}

// The size a run's output is judged by: brikk's by the data it is made
// from, debrikk's by the data it restores.
std::uint64_t judged_size(const Figures& figures) {
    return figures.program == Program::brikk ? figures.input_size : figures.output_size;
}

// Data large enough that the helper's bringing its pages in ahead of the
// call pays (kHelperThreshold): a file of the mapping threshold is mapped, a
// fault for each 4 KiB page of the output file. Below it the areas this
// size calls for are memory on huge pages, 2 MiB a fault.
bool large_enough_for_the_helper(const Figures& figures) {
    const std::size_t threshold_of_run = mapping_threshold(figures.settings, figures.program);
    const bool mapped = (figures.input_regular && figures.input_size >= threshold_of_run) ||
                        judged_size(figures) >= threshold_of_run;
    return mapped && figures.input_size + figures.output_size >= kHelperThreshold;
}

}  // namespace

#if BRIKK_TEST_HOOKS
void set_mapping_threshold(std::optional<std::size_t> bytes) {
    threshold = bytes.value_or(kOwnThreshold);
}

void set_helper_use(HelperUse use) { helper_use = use; }

Settings current_settings() {
    const std::size_t bytes = threshold;
    return {bytes == kOwnThreshold ? std::nullopt : std::optional{bytes}, helper_use};
}
#else
Settings current_settings() { return {}; }
#endif

CpuFigures read_cpu_figures(const CpuSources& sources) {
    CpuFigures figures;
#if BRIKK_LINUX
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        figures.allowed = static_cast<unsigned>(CPU_COUNT(&set));
    }
#else
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    figures.allowed = online > 0 ? static_cast<unsigned>(online) : 1;
#endif
    figures.quota = read_cpu_quota(sources);
    figures.runnable = read_runnable(sources);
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

std::size_t mapping_threshold(const Settings& settings, Program program) {
    return settings.mapping_threshold.value_or(
        program == Program::brikk ? kBrikkMappingThreshold : kDebrikkMappingThreshold);
}

bool samples_pay_off(const Settings& settings, std::uint64_t n) {
    return n >= mapping_threshold(settings, Program::brikk) && n >= kSamples * kSampleSize;
}

Figures gather_figures(const Settings& settings, Program program, bool input_regular,
                       std::uint64_t input_size, std::size_t output_size,
                       std::optional<double> ratio) {
    Figures figures;
    figures.program = program;
    figures.input_regular = input_regular;
    figures.input_size = input_size;
    figures.output_size = output_size;
    figures.ratio = ratio;
    figures.settings = settings;
    // Reading them costs a few milliseconds: only where a helper could run.
    if (kLinuxMechanisms && settings.helper_use == HelperUse::automatic &&
        large_enough_for_the_helper(figures)) {
        figures.cpus = read_cpu_figures();
    }
    return figures;
}

Plan plan_run(const Figures& figures) {
    Plan plan;
    plan.figures = figures;
    const std::size_t threshold_of_run = mapping_threshold(figures.settings, figures.program);
    const std::uint64_t data = judged_size(figures);

    // Mapping an input is POSIX: both builds map a large regular file, and
    // one from kSmallInputMappingFrom to kWholeHugePageFrom, whose memory
    // (on Linux) would fill 4 KiB at a time.
    const bool fills_small_pages =
        figures.input_size >= kSmallInputMappingFrom && figures.input_size < kWholeHugePageFrom;
    plan.input =
        figures.input_regular && (figures.input_size >= threshold_of_run || fills_small_pages)
            ? Backing::mapped
            : Backing::memory;

    // In place, an output takes no memory of its own and is not copied
    // out: against the same build writing it from memory (developers.md's
    // rows "brikk's output in place" and "debrikk's output in place"),
    // compressing took 0.85 to 0.98 of the time, restoring 0.72 to 0.95. It
    // needs Linux's mechanisms (its reservation, /proc's reopening, the
    // watch on it). A room that is only a bound is memory, whose pages cost
    // nothing until written, never a reservation of its whole size on the
    // output's file system.
    if (!figures.linux_mechanisms || figures.output_faulted || figures.room_is_bound ||
        data < threshold_of_run) {
        plan.output = Backing::memory;
    } else if (!figures.misjudged && looks_incompressible(figures.ratio)) {
        plan.output = Backing::scratch;  // never stored: costs no fresh memory
    } else {
        plan.output = Backing::mapped;
    }
    switch (plan.output) {
        case Backing::mapped:
            plan.output_reserved = figures.output_size;
            break;
        case Backing::scratch:
            plan.output_reserved = kScratchReservation;
            break;
        case Backing::memory:
            break;
    }

    plan.output_fill =
        figures.program == Program::debrikk && !figures.room_is_bound ? Fill::whole : Fill::part;

    plan.expected_output =
        figures.program == Program::brikk
            ? expected_container(figures.ratio, figures.input_size, figures.output_size)
            : figures.output_size;

    // The portable build keeps to the plainest run: no helper; the call
    // meets each page as it goes, as it does wherever no helper runs.
    const HelperUse use = !figures.linux_mechanisms || figures.helper_failed
                              ? HelperUse::never
                              : figures.settings.helper_use;
    switch (use) {
        case HelperUse::always:
            plan.helper = true;
            break;
        case HelperUse::never:
            plan.helper = false;
            break;
        case HelperUse::automatic:
            plan.helper = large_enough_for_the_helper(figures) && figures.cpus &&
                          helper_pays_off(*figures.cpus);
            break;
    }

    // A scratch room's pages come a huge page at a time: the helper brings
    // in only the input, with no output to keep pace with.
    if (plan.output == Backing::scratch) {
        plan.helper_input_from_end = true;
    } else {
        const std::uint64_t most = figures.input_size * kMostOutputPerInput;
        plan.helper_output =
            figures.room_is_bound
                ? static_cast<std::size_t>(std::min<std::uint64_t>(figures.output_size, most))
                : figures.output_size;
    }
    return plan;
}

Plan plan_again(const Plan& plan, Learnt fact) {
    Figures figures = plan.figures;
    switch (fact) {
        case Learnt::helper_failed:
            figures.helper_failed = true;
            break;
        case Learnt::misjudged:
            figures.misjudged = true;
            break;
        case Learnt::output_faulted:
            figures.output_faulted = true;
            break;
    }
    return plan_run(figures);
}

}  // namespace brikk
