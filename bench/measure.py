#!/usr/bin/env python3
"""Whole-process speed and peak memory of brikk and debrikk against lzop,
with lz4 and zstd for context, and the library call alone as the floor.

Every tool runs on the same files in one run; the runs of all tools are
interleaved so that drift of the machine touches them alike. Times are the
median wall time of --runs runs; memory is the largest peak resident set.

Two modes: back to back, one run straight after the other, and cold, where
brikk and lzop each wait --pause seconds (default 4) before every run, so
that the memory the previous run freed has been handed back to the host
(on these virtual machines it is, a second or two after it is freed, and
touching it again is expensive). --busy keeps one CPU busy with a spinning
process throughout, so that brikk's helper thread has no spare core."""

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


def tools(bin_dir, src, out):
    """(name, compress argv, compressed path, restore argv, restored path)."""
    brikk = os.path.join(bin_dir, "brikk", "brikk")
    debrikk = os.path.join(bin_dir, "debrikk", "debrikk")
    p = lambda ext: os.path.join(out, "data" + ext)
    return [
        ("brikk", [brikk, src, p(".lzo")], p(".lzo"), [debrikk, p(".lzo"), p(".brikk.out")], p(".brikk.out")),
        ("lzop -3", ["lzop", "-3", "-f", "-q", "-o", p(".lzop"), src], p(".lzop"),
         ["lzop", "-d", "-f", "-q", "-o", p(".lzop.out"), p(".lzop")], p(".lzop.out")),
        ("lz4 -1", ["lz4", "-1", "-f", "-q", src, p(".lz4")], p(".lz4"),
         ["lz4", "-d", "-f", "-q", p(".lz4"), p(".lz4.out")], p(".lz4.out")),
        ("zstd -1", ["zstd", "-1", "-f", "-q", src, "-o", p(".zst")], p(".zst"),
         ["zstd", "-d", "-f", "-q", p(".zst"), "-o", p(".zst.out")], p(".zst.out")),
    ]


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def interleaved(jobs, runs, pause=0.0):
    """jobs: name -> (argv, output path). Gives name -> (median s, peak bytes)."""
    times = {name: [] for name in jobs}
    peaks = {name: 0 for name in jobs}
    for _ in range(runs):
        for name, (argv, output) in jobs.items():
            remove(output)
            if pause:
                time.sleep(pause)
            elapsed, peak, _ = timed(argv)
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


MODES = (("back to back", 0.0), ("cold", None))


def measure(args):
    rows = []
    verdicts = []
    floor = library_floor(args.harness, args.files)
    for index, src in enumerate(args.files):
        n = os.path.getsize(src)
        with tempfile.TemporaryDirectory(dir=args.scratch) as out:
            table = tools(args.bin_dir, src, out)
            for _, pack, packed, _, _ in table:  # warm-up, and the containers to restore
                subprocess.run(pack, check=False, stdout=subprocess.DEVNULL)
            packed_size = {name: os.path.getsize(packed) for name, _, packed, _, _ in table}
            brikk_stored = packed_size["brikk"] > 0
            if brikk_stored:
                subprocess.run(table[0][3], check=True, stdout=subprocess.DEVNULL)
                if subprocess.run(["cmp", "-s", src, table[0][4]]).returncode != 0:
                    sys.exit(f"debrikk did not restore {src}")
            results = {}
            for mode, pause in MODES:
                pause = args.pause if pause is None else pause
                # Cold runs are slow: only brikk and its peer.
                chosen = [t for t in table if not pause or t[0] in ("brikk", "lzop -3")]
                pack = interleaved({name: (argv, packed) for name, argv, packed, _, _ in chosen},
                                   args.runs if not pause else args.cold_runs, pause)
                restorable = {name: (argv, restored) for name, _, _, argv, restored in chosen
                              if name != "brikk" or brikk_stored}
                unpack = interleaved(restorable, args.runs if not pause else args.cold_runs, pause)
                results[mode] = (pack, unpack)
        for mode, _ in MODES:
            pack, unpack = results[mode]
            for op, timings in (("compress", pack), ("restore", unpack)):
                for name, (seconds, peak) in timings.items():
                    m = packed_size[name]
                    lib = floor.get(src, {}).get("compress" if op == "compress" else "decompress")
                    rows.append({
                        "file": os.path.basename(src), "size": n, "op": op, "mode": mode,
                        "tool": ("de" if op == "restore" and name == "brikk" else "") + name,
                        "seconds": seconds, "mbps": n / seconds / 1e6,
                        "vs_peer": seconds / timings["lzop -3"][0],
                        "ratio": m / n if n and m else None,
                        "peak": peak,
                        "vs_floor": seconds / lib if name == "brikk" and lib else None,
                    })
        verdicts += targets(os.path.basename(src), index, results, n, packed_size["brikk"])
    return rows, verdicts


def targets(name, index, results, n, container):
    """The first two files (the tar and the library) carry the speed targets,
    the third (random data) the one for data that does not shrink."""
    # Data that does not shrink is not stored; the library still produced a
    # payload of at least n bytes.
    m = container - 12 if container else n
    bound = n + m + 8 * MiB
    checks = []
    for mode, (pack, unpack) in results.items():
        if index < 2:
            checks += [
                (f"{name}, {mode}: brikk / lzop -3", pack["brikk"][0] / pack["lzop -3"][0], 0.85),
                (f"{name}, {mode}: debrikk / lzop -d", unpack["brikk"][0] / unpack["lzop -3"][0], 0.85),
            ]
        elif index == 2 and mode == "back to back":
            checks.append((f"{name}, {mode}: brikk / lzop -3", pack["brikk"][0] / pack["lzop -3"][0], 0.6))
        checks.append((f"{name}, {mode}: brikk peak / (n + m + 8 MiB)", pack["brikk"][1] / bound, 1.0))
        if "brikk" in unpack:
            checks.append((f"{name}, {mode}: debrikk peak / (n + m + 8 MiB)", unpack["brikk"][1] / bound, 1.0))
    return [(what, value, limit, value <= limit) for what, value, limit in checks]


def print_table(rows, verdicts, args):
    print(f"\n{platform.node() or 'machine'}: {os.cpu_count()} cores, {date.today()}, whole process; "
          f"median of {args.runs} interleaved runs back to back, {args.cold_runs} cold "
          f"({args.pause:g} s pause before each run){', one CPU kept busy' if args.busy else ''}\n")
    print("| file | MB | operation | mode | tool | median s | MB/s | vs lzop | compressed | peak MiB | vs library call |")
    print("|---|---:|---|---|---|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        ratio = f"{r['ratio']:.3f}" if r["ratio"] else "not stored"
        floor = f"{r['vs_floor']:.2f}" if r["vs_floor"] else ""
        print(f"| {r['file']} | {r['size'] / 1e6:.1f} | {r['op']} | {r['mode']} | {r['tool']} | {r['seconds']:.3f} "
              f"| {r['mbps']:.0f} | {r['vs_peer']:.2f} | {ratio} | {r['peak'] / MiB:.1f} | {floor} |")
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
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--scratch", default=tempfile.gettempdir())
    parser.add_argument("--cold-runs", type=int, default=5)
    parser.add_argument("--pause", type=float, default=4.0)
    parser.add_argument("--busy", action="store_true")
    parser.add_argument("--scale", action="store_true")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    if args.runs < 7:
        parser.error("--runs: at least 7")
    spinner = None
    if args.busy:
        spinner = subprocess.Popen(["sh", "-c", "while :; do :; done"])
    try:
        ok = True
        if args.files:
            rows, verdicts = measure(args)
            print_table(rows, verdicts, args)
        if args.scale:
            ok = scale(args)
    finally:
        if spinner:
            spinner.kill()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
