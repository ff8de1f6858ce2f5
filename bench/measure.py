#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Whole-process speed and peak memory of brikk and debrikk against lzop
(-3 to compress, -d to restore), in every condition users meet, with the
library call alone as the floor.

Both tools run on the same files in one run, their runs interleaved so that
drift of the machine touches them alike. Times are medians of wall time;
memory is the largest peak resident set. The conditions:
- alone, back to back: one run straight after the other;
- alone, cold: a pause of --pause seconds (default 4) before every run, so
  that the memory the previous run freed has been handed back to the host
  (on these virtual machines it is, a second or two after it is freed, and
  touching it again is expensive);
- pinned to one CPU: both tools under taskset -c 0, as in a container
  limited to one CPU;
- N jobs at once, N the number of CPUs: N copies of the same command
  started together (xargs -P, make -j), timed until the last ends;
- one core busy: a spinning process runs throughout."""

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import date

MiB = 1 << 20


def timed(argv):
    """Runs argv; gives (wall seconds, peak RSS bytes, exit status).

    The peak comes from GNU time, which starts the program from its own small
    process: a child forked straight from Python would inherit Python's peak."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *argv],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        elapsed = time.perf_counter() - start
        peak_kib = int(report.read().split()[-1])
    return elapsed, peak_kib * 1024, status


def tools(bin_dir, src, out, copies=1):
    """name -> (compress argvs, compressed paths, restore argvs, restored paths),
    with `copies` of each command on outputs of their own."""
    brikk = os.path.join(bin_dir, "brikk", "brikk")
    debrikk = os.path.join(bin_dir, "debrikk", "debrikk")
    p = lambda ext, i: os.path.join(out, f"data{ext}" + (f".{i}" if i else ""))
    made = {"brikk": ([], [], [], []), "lzop": ([], [], [], [])}
    for i in range(copies):
        for name, pack, packed, unpack, restored in (
                ("brikk", [brikk, src, p(".lzo", i)], p(".lzo", i),
                 [debrikk, p(".lzo", 0), p(".out", i)], p(".out", i)),
                ("lzop", ["lzop", "-3", "-f", "-q", "-o", p(".lzop", i), src], p(".lzop", i),
                 ["lzop", "-d", "-f", "-q", "-o", p(".lzop.out", i), p(".lzop", 0)], p(".lzop.out", i))):
            for field, value in zip(made[name], (pack, packed, unpack, restored)):
                field.append(value)
    return made


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def run_together(argvs, outputs, prefix):
    """Starts every argv at once; gives (wall seconds until the last ends, largest peak)."""
    for output in outputs:
        remove(output)
    if len(argvs) == 1:
        elapsed, peak, _ = timed(prefix + argvs[0])
        return elapsed, peak
    reports = [tempfile.NamedTemporaryFile("r") for _ in argvs]
    start = time.perf_counter()
    children = [subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", r.name, *prefix, *argv],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                for argv, r in zip(argvs, reports)]
    for child in children:
        child.wait()
    elapsed = time.perf_counter() - start
    peak = max(int(r.read().split()[-1]) for r in reports) * 1024
    for r in reports:
        r.close()
    return elapsed, peak


# The conditions users meet: (name, copies at once, pause before each run,
# command prefix, a CPU kept busy).
def conditions(args):
    jobs = os.cpu_count() or 1
    return [
        ("alone, back to back", 1, 0.0, [], False, args.runs),
        ("alone, cold", 1, args.pause, [], False, args.cold_runs),
        ("pinned to one CPU", 1, 0.0, ["taskset", "-c", "0"], False, args.runs),
        (f"{jobs} jobs at once", jobs, 0.0, [], False, args.runs),
        ("one core busy", 1, 0.0, [], True, args.runs),
    ]


def interleaved(jobs, runs, pause, prefix):
    """jobs: name -> (argvs, outputs). Gives name -> (median s, peak bytes)."""
    times = {name: [] for name in jobs}
    peaks = {name: 0 for name in jobs}
    for _ in range(runs):
        for name, (argvs, outputs) in jobs.items():
            if pause:
                time.sleep(pause)
            elapsed, peak = run_together(argvs, outputs, prefix)
            times[name].append(elapsed)
            peaks[name] = max(peaks[name], peak)
    return {name: (statistics.median(times[name]), peaks[name]) for name in jobs}


def library_floor(harness, files):
    """file -> {"compress": s, "decompress": s} from the library-call harness."""
    result = subprocess.run([harness, "--benchmark_format=json", *files],
                            check=True, capture_output=True, text=True)
    floor = {}
    for bench in json.loads(result.stdout)["benchmarks"]:
        op, path = bench["name"].split("/", 1)
        path = path.rsplit("/min_time", 1)[0]
        floor.setdefault(path, {})[op] = bench["real_time"] / 1000.0  # ms to s
    return floor


def measure(args):
    rows = []
    verdicts = []
    floor = library_floor(args.harness, args.files)
    for index, src in enumerate(args.files):
        n = os.path.getsize(src)
        name = os.path.basename(src)
        with tempfile.TemporaryDirectory(dir=args.scratch) as out:
            single = tools(args.bin_dir, src, out)
            for tool in single.values():  # warm-up, and the containers to restore
                subprocess.run(tool[0][0], check=False, stdout=subprocess.DEVNULL)
            container = os.path.getsize(single["brikk"][1][0])
            if container:
                subprocess.run(single["brikk"][2][0], check=True, stdout=subprocess.DEVNULL)
                if subprocess.run(["cmp", "-s", src, single["brikk"][3][0]]).returncode != 0:
                    sys.exit(f"debrikk did not restore {src}")
            for condition, copies, pause, prefix, busy, runs in conditions(args):
                made = tools(args.bin_dir, src, out, copies)
                spinner = subprocess.Popen(["sh", "-c", "while :; do :; done"]) if busy else None
                try:
                    pack = interleaved({t: (made[t][0], made[t][1]) for t in made}, runs, pause, prefix)
                    unpack = interleaved({t: (made[t][2], made[t][3]) for t in made
                                          if t != "brikk" or container}, runs, pause, prefix) 
                finally:
                    if spinner:
                        spinner.kill()
                for op, timings, lib in (("compress", pack, "compress"), ("restore", unpack, "decompress")):
                    if "brikk" not in timings:
                        continue
                    ours, peer = timings["brikk"], timings["lzop"]
                    rows.append({"file": name, "size": n, "op": op, "condition": condition,
                                 "ours": ours[0], "peer": peer[0], "vs_peer": ours[0] / peer[0],
                                 "peak": ours[1], "stored": bool(container),
                                 "vs_floor": ours[0] / floor[src][lib] if floor.get(src, {}).get(lib) else None})
                    verdicts += targets(name, index, op, condition, ours, peer, n, container)
    return rows, verdicts


def targets(name, index, op, condition, ours, peer, n, container):
    """The first two files (the tar and the library) carry the speed targets
    in every condition, the third (random data) the one for data that does
    not shrink; peak memory is checked alone, back to back."""
    tool = "brikk / lzop -3" if op == "compress" else "debrikk / lzop -d"
    limit = None
    if index < 2:
        limit = {"alone, back to back": 0.80, "alone, cold": 0.85}.get(condition, 0.90)
    elif index == 2 and op == "compress" and condition.startswith("alone"):
        limit = 0.6
    checks = []
    if limit is not None:
        checks.append((f"{name}, {condition}: {tool}", ours[0] / peer[0], limit))
    if condition == "alone, back to back":
        # Data that does not shrink is not stored; the library still produced
        # a payload of at least n bytes.
        m = container - 12 if container else n
        checks.append((f"{name}: {tool.split()[0]} peak / (n + m + 8 MiB)", ours[1] / (n + m + 8 * MiB), 1.0))
    return [(what, value, most, value <= most) for what, value, most in checks]


def print_table(rows, verdicts, args):
    print(f"\n{platform.node() or 'machine'}: {os.cpu_count()} CPUs, {date.today()}, whole process, "
          f"paired with lzop in the same run; medians of {args.runs} interleaved runs "
          f"({args.cold_runs} cold, with {args.pause:g} s before each run)\n")
    print("| file | MB | operation | condition | ours s | lzop s | vs lzop | peak MiB | vs library call |")
    print("|---|---:|---|---|---:|---:|---:|---:|---:|")
    for r in rows:
        floor = f"{r['vs_floor']:.2f}" if r["vs_floor"] else ""
        print(f"| {r['file']} | {r['size'] / 1e6:.1f} | {r['op']}{'' if r['stored'] else ' (not stored)'} "
              f"| {r['condition']} | {r['ours']:.3f} | {r['peer']:.3f} | {r['vs_peer']:.2f} "
              f"| {r['peak'] / MiB:.1f} | {floor} |")
    if verdicts:
        print("\nTargets:")
        for what, value, limit, ok in verdicts:
            print(f"- {what}: {value:.2f} (at most {limit:.2f}) {'met' if ok else 'MISSED'}")


def scale(args):
    """Round trip of the largest input a container describes: 4 GiB - 1 bytes."""
    n = (1 << 32) - 1
    with tempfile.TemporaryDirectory(dir=args.scratch) as out:
        src = os.path.join(out, "big.bin")
        with open(src, "wb") as f:
            f.truncate(n)
            for offset in range(0, n - 4096, 256 * MiB):
                f.seek(offset)
                f.write(b"brikk scale test: some text in a sparse file\n" * 64)
        brikk = os.path.join(args.bin_dir, "brikk", "brikk")
        debrikk = os.path.join(args.bin_dir, "debrikk", "debrikk")
        packed, restored = os.path.join(out, "big.lzo"), os.path.join(out, "big.out")
        t1, p1, s1 = timed([brikk, src, packed])
        t2, p2, s2 = timed([debrikk, packed, restored])
        same = s1 == 0 and s2 == 0 and subprocess.run(["cmp", "-s", src, restored]).returncode == 0
        m = os.path.getsize(packed) - 12
        print(f"\n4 GiB - 1 byte round trip: container {m + 12} bytes")
        print(f"- brikk:   {t1:.2f} s, peak {p1 / MiB:.0f} MiB (status {s1})")
        print(f"- debrikk: {t2:.2f} s, peak {p2 / MiB:.0f} MiB (status {s2})")
        print(f"- restored file {'identical' if same else 'DIFFERS'}")
        return same


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--harness", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--scratch", default=tempfile.gettempdir())
    parser.add_argument("--cold-runs", type=int, default=5)
    parser.add_argument("--pause", type=float, default=4.0)
    parser.add_argument("--scale", action="store_true")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    if args.runs < 3:
        parser.error("--runs: at least 3")
    ok = True
    if args.files:
        rows, verdicts = measure(args)
        print_table(rows, verdicts, args)
    if args.scale:
        ok = scale(args)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
