#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Whole-process wall time of brikk and debrikk on small and medium files,
paired run by run with lzop (-3 to compress, -d to restore), with the
programs of an earlier build and, given --floor, with the floor programs
(one read, a mapping, or a read into whole huge pages; the one call, one write),
alone and pinned to one CPU and, given --busy, with every CPU kept busy by
other processes, and given --cold, alone with a pause before every run.

Small files are where a fixed cost of a run shows: a build that compresses
its assets runs the programs thousands of times. Each round runs every
tool once on the same file, in an order that rotates, so that drift of the
machine touches them alike; a row gives the mean and median time of each
and the median of the paired ratios. The loop rows time a shell loop over
every file of a folder, as a build runs it."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def output_of(argv):
    """The file a run of argv writes: lzop's -o, or the last name."""
    return argv[argv.index("-o") + 1] if "-o" in argv else argv[-1]


def spawn_time(argv, fresh=False):
    """Wall seconds of one run of argv, its output discarded; given fresh,
    the file it writes is removed first (untimed), so that it creates it."""
    if fresh and os.path.exists(path := output_of(argv)):
        os.remove(path)
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                       (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    return elapsed


def paired(commands, runs, fresh=False, pause=0.0):
    """commands: name -> argv. Gives name -> list of times, one per round.
    Given a pause, it is waited before every run (a cold start: caches and
    the CPU's clock as a build that runs one tool now and then finds them)."""
    names = list(commands)
    times = {name: [] for name in names}
    for round_ in range(runs):
        for i in range(len(names)):
            name = names[(round_ + i) % len(names)]
            if pause:
                time.sleep(pause)
            times[name].append(spawn_time(commands[name], fresh))
    return times


def row(label, condition, times, runs):
    ours, base, lzop = times["ours"], times["base"], times["lzop"]
    ratio = lambda a, b: statistics.median(x / y for x, y in zip(a, b))
    mean = lambda t: statistics.mean(t) * 1000
    floors = [t for t in ("floor", "floor-map", "floor-huge") if t in times]
    return (f"| {label} | {condition} | {runs} | {mean(ours):.2f} | {mean(base):.2f} | "
            f"{mean(lzop):.2f} | " + "".join(f"{mean(times[t]):.2f} | " for t in floors) +
            f"{ratio(ours, lzop):.2f} | {ratio(base, lzop):.2f} | {ratio(ours, base):.2f} |" +
            "".join(f" {ratio(ours, times[t]):.2f} |" for t in floors))


def busy_cpus(count):
    """Processes that keep `count` CPUs busy until they are killed."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--ours", required=True, help="folder with brikk/brikk and debrikk/debrikk")
    parser.add_argument("--base", required=True, help="the same for the earlier build")
    parser.add_argument("--runs", type=int, default=200, help="rounds for each file")
    parser.add_argument("--loop-runs", type=int, default=15, help="rounds for each loop")
    parser.add_argument("--scratch", default=tempfile.gettempdir())
    parser.add_argument("--folder", help="the small files of the loop rows (none: no loop rows)")
    parser.add_argument("--floor", help="folder with the floor programs floor, floor-map and floor-huge")
    parser.add_argument("--busy", action="store_true", help="also with every CPU kept busy")
    parser.add_argument("--cold", type=int, default=0,
                        help="also alone and cold: this many rounds, each run after a pause")
    parser.add_argument("--pause", type=float, default=3.0, help="the cold rounds' pause, seconds")
    parser.add_argument("--only-cold", action="store_true", help="the cold rounds alone")
    parser.add_argument("--fresh", action="store_true",
                        help="every run creates its output (by default each overwrites the last one's)")
    parser.add_argument("--same-length", help="a file to compress into an existing output of its length")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    lzop = shutil.which("lzop")
    programs = {name: (os.path.join(d, "brikk", "brikk"), os.path.join(d, "debrikk", "debrikk"))
                for name, d in (("ours", args.ours), ("base", args.base))}
    all_cpus = os.sched_getaffinity(0)

    print(f"\n{os.cpu_count()} CPUs; whole process, wall time, paired in rotating order; "
          f"ratios are medians of per-round ratios\n")
    floors = ["floor", "floor-map", "floor-huge"] if args.floor else []
    print("| work | condition | rounds | ours ms | base ms | lzop ms | " +
          "".join(f"{t} ms | " for t in floors) + "ours / lzop | base / lzop | ours / base |" +
          "".join(f" ours / {t} |" for t in floors))
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|" + "---:|---:|" * len(floors))
    conditions = [("alone", all_cpus, 0), ("pinned to one CPU", {min(all_cpus)}, 0)]
    if args.only_cold:
        conditions = []
    if args.busy:
        conditions.append(("every CPU kept busy", all_cpus, len(all_cpus)))
    if args.cold:
        conditions.append((f"alone, cold ({args.pause:g} s pause)", all_cpus, 0))
    with tempfile.TemporaryDirectory(dir=args.scratch) as out:
        for condition, cpus, busy in conditions:
            cold = condition.startswith("alone, cold")
            runs = args.cold if cold else args.runs
            pause = args.pause if cold else 0.0
            os.sched_setaffinity(0, cpus)
            spinners = busy_cpus(busy)
            for src in args.files:
                name = f"{os.path.basename(src)}, {os.path.getsize(src) / 1000:.0f} KB"
                o = lambda suffix: os.path.join(out, f"{os.path.basename(src)}{suffix}")
                pack = {t: [programs[t][0], src, o(f".{t}.lzo")] for t in programs}
                pack["lzop"] = [lzop, "-3", "-f", "-q", "-o", o(".lzop"), src]
                for t in floors:
                    pack[t] = [os.path.join(args.floor, t), "c", src, o(f".{t}.lzo")]
                for argv in pack.values():  # warm-up, and the containers to restore
                    spawn_time(argv)
                print(row(f"brikk, {name}", condition, paired(pack, runs, args.fresh, pause), runs), flush=True)
                if os.path.getsize(o(".ours.lzo")) == 0:
                    continue  # data that does not shrink: nothing to restore
                unpack = {t: [programs[t][1], o(f".{t}.lzo"), o(f".{t}.out")] for t in programs}
                unpack["lzop"] = [lzop, "-d", "-f", "-q", "-o", o(".lzop.out"), o(".lzop")]
                for t in floors:
                    unpack[t] = [os.path.join(args.floor, t), "d", o(".ours.lzo"), o(f".{t}.out")]
                print(row(f"debrikk, {name}", condition, paired(unpack, runs, args.fresh, pause), runs), flush=True)
            if not args.folder or cold:
                for spinner in spinners:
                    spinner.kill()
                continue
            files = sorted(os.path.join(args.folder, f) for f in os.listdir(args.folder))
            loop_out = os.path.join(out, "loop")
            os.makedirs(loop_out, exist_ok=True)
            script = 'out=$1; shift; for f in "$@"; do "$TOOL" "$f" "$out/${f##*/}.lzo"; done'
            lzop_script = 'out=$1; shift; for f in "$@"; do lzop -3 -f -q -o "$out/${f##*/}.lzo" "$f"; done'
            loop = {t: ["/usr/bin/env", f"TOOL={programs[t][0]}", "sh", "-c", script, "sh", loop_out, *files]
                    for t in programs}
            loop["lzop"] = ["/bin/sh", "-c", lzop_script, "sh", loop_out, *files]
            print(row(f"brikk, a shell loop over {len(files)} files", condition,
                      paired(loop, args.loop_runs), args.loop_runs), flush=True)
            unscript = 'out=$1; shift; for f in "$@"; do "$TOOL" "$out/${f##*/}.lzo" "$out/${f##*/}"; done'
            for t in programs:  # the containers to restore, each tool's own
                d = os.path.join(out, f"loop-{t}")
                os.makedirs(d, exist_ok=True)
                subprocess.run(["sh", "-c", script, "sh", d, *files], check=True,
                               env={**os.environ, "TOOL": programs[t][0]}, stdout=subprocess.DEVNULL)
            d = os.path.join(out, "loop-lzop")
            os.makedirs(d, exist_ok=True)
            subprocess.run(["sh", "-c", lzop_script, "sh", d, *files], check=True)
            unloop = {t: ["/usr/bin/env", f"TOOL={programs[t][1]}", "sh", "-c", unscript, "sh",
                          os.path.join(out, f"loop-{t}"), *files] for t in programs}
            unloop["lzop"] = ["/bin/sh", "-c",
                              'out=$1; shift; for f in "$@"; do lzop -d -f -q -o "$out/${f##*/}" "$out/${f##*/}.lzo"; done',
                              "sh", d, *files]
            print(row(f"debrikk, a shell loop over {len(files)} files", condition,
                      paired(unloop, args.loop_runs), args.loop_runs), flush=True)
            for spinner in spinners:
                spinner.kill()
        os.sched_setaffinity(0, all_cpus)
        if args.same_length:
            same_length(args, programs["ours"][0], out)
    return 0


def same_length(args, brikk, out):
    """brikk into a fresh output, and into an existing output of exactly the
    input's length with other bytes (a copy with its last byte changed),
    which the run reads whole to tell it from the input."""
    src = args.same_length
    n = os.path.getsize(src)
    existing = os.path.join(out, "same-length.lzo")
    fresh = os.path.join(out, "fresh.lzo")
    runs = max(5, args.loop_runs)
    times = {"fresh": [], "existing": []}
    for _ in range(runs):
        os.remove(fresh) if os.path.exists(fresh) else None
        times["fresh"].append(spawn_time([brikk, src, fresh]))
        shutil.copyfile(src, existing)
        with open(existing, "r+b") as f:
            f.seek(n - 1)
            last = f.read(1)
            f.seek(n - 1)
            f.write(bytes([last[0] ^ 0xFF]))
        times["existing"].append(spawn_time([brikk, src, existing]))
    f_ms, e_ms = (statistics.median(times[k]) * 1000 for k in ("fresh", "existing"))
    print(f"\nbrikk, {os.path.basename(src)} ({n / 1e6:.0f} MB), medians of {runs} runs: "
          f"fresh output {f_ms:.1f} ms, existing output of the input's length {e_ms:.1f} ms "
          f"({e_ms / f_ms:.2f} times)")


if __name__ == "__main__":
    sys.exit(main())
