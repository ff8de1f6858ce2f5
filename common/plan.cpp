// SPDX-License-Identifier: GPL-2.0-or-later
// A run's plan, the figures it is made from, and the rules that make it.
#include "plan.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "container.hpp"

namespace brikk {
namespace {

std::atomic<std::size_t> threshold{kDefaultMappingThreshold};
std::atomic<HelperUse> helper_use{HelperUse::automatic};

// The smallest quota of cpu.max ("QUOTA PERIOD", or "max PERIOD") from the
// process's control group up to the root; 0 when none is set.
double read_cpu_quota(const CpuSources& sources) {
    std::ifstream membership(sources.membership);
    std::string line;
    std::string path;
    while (std::getline(membership, line)) {
        if (line.rfind("0::", 0) == 0) {
            path = line.substr(3);
        }
    }
    double quota = 0;
    for (;;) {
        std::ifstream limit(sources.groups + path + "/cpu.max");
        std::string allowed;
        double period = 0;
        if (limit >> allowed >> period && allowed != "max" && period > 0) {
            const double cpus = std::strtod(allowed.c_str(), nullptr) / period;
            if (cpus > 0) {
                quota = quota == 0 ? cpus : std::min(quota, cpus);
            }
        }
        if (path.empty() || path == "/") {
            return quota;
        }
        path.erase(path.find_last_of('/'));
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
            std::this_thread::sleep_for(std::chrono::microseconds(30));
        }
        std::ifstream loadavg(sources.load);
        double ignored = 0;
        unsigned running = 1;
        if (!(loadavg >> ignored >> ignored >> ignored >> running)) {
            return 1;
        }
        fewest = std::min(fewest, running);
    }
    return fewest;
}

// Data that does not shrink (already compressed, random) saves less than
// 2 % on the samples.
bool looks_incompressible(std::optional<double> ratio) { return ratio && *ratio >= 0.98; }

// How much of brikk's room the call is expected to write: a little less
// than the container the samples suggest, since a page past the estimate
// costs the call one fault, and a page before it that the call never writes
// costs memory the run does not need; all of the room without samples.
std::size_t expected_container(std::optional<double> ratio, std::uint64_t n, std::size_t room) {
    if (!ratio) {
        return room;
    }
    const double payload = *ratio * 0.9 * static_cast<double>(n);
    return std::min(room, kHeaderSize + static_cast<std::size_t>(payload));
}

}  // namespace

void set_mapping_threshold(std::size_t bytes) { threshold = bytes; }

std::size_t mapping_threshold() { return threshold; }

void set_helper_use(HelperUse use) { helper_use = use; }

CpuFigures read_cpu_figures(const CpuSources& sources) {
    CpuFigures figures;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        figures.allowed = static_cast<unsigned>(CPU_COUNT(&set));
    }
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

bool samples_pay_off(std::uint64_t n) { return n >= mapping_threshold(); }

Figures gather_figures(Program program, bool input_regular, std::uint64_t input_size,
                       std::size_t output_size, std::optional<double> ratio) {
    Figures figures;
    figures.program = program;
    figures.input_regular = input_regular;
    figures.input_size = input_size;
    figures.output_size = output_size;
    figures.ratio = ratio;
    figures.helper_use = helper_use;
    // Reading them costs a few milliseconds: only where a helper could run,
    // with the output at its largest, as after a re-plan.
    if (figures.helper_use == HelperUse::automatic &&
        input_size + output_size >= kHelperThreshold) {
        figures.cpus = read_cpu_figures();
    }
    return figures;
}

Plan plan_run(const Figures& figures) {
    Plan plan;
    plan.figures = figures;
    // brikk's output is judged by the data it is made from, debrikk's by
    // the data it restores.
    const std::uint64_t data =
        figures.program == Program::brikk ? figures.input_size : figures.output_size;

    plan.input = figures.input_regular && figures.input_size >= mapping_threshold()
                     ? Backing::mapped
                     : Backing::memory;

    if (figures.output_faulted || data < mapping_threshold()) {
        plan.output = Backing::memory;
    } else if (!figures.misjudged && looks_incompressible(figures.ratio)) {
        plan.output = Backing::scratch;  // never stored: costs no fresh memory
    } else {
        plan.output = Backing::mapped;
    }

    plan.expected_output =
        figures.program == Program::brikk
            ? expected_container(figures.ratio, figures.input_size, figures.output_size)
            : figures.output_size;

    // A scratch room's pages come a huge page at a time: only the input
    // needs bringing in.
    const std::uint64_t spans =
        figures.input_size + (plan.output == Backing::scratch ? 0 : figures.output_size);
    const bool large = spans >= kHelperThreshold;
    switch (figures.helper_use) {
        case HelperUse::always:
            plan.helper = true;
            break;
        case HelperUse::never:
            plan.helper = false;
            break;
        case HelperUse::automatic:
            plan.helper = large && figures.cpus && helper_pays_off(*figures.cpus);
            break;
    }
    plan.bring_in_first = !plan.helper && large;
    return plan;
}

Plan plan_again(const Plan& plan, Learnt fact) {
    Figures figures = plan.figures;
    switch (fact) {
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
