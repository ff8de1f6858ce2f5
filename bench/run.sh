#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Benchmarks brikk and debrikk against lzop on the same files, in every
# condition users meet, and prints one table with the targets:
#   bench/run.sh [--scale] [--runs N] [--cold-runs N] [--pause S] [FILE...]
# Always measures a tar of /usr/include, the largest shared library on the
# system and 100 MB of random data, then any FILE named: alone back to back
# (--runs, default 7), alone cold with a pause of S seconds (default 4)
# before each run (--cold-runs, default 5), pinned to one CPU, as many jobs
# at once as there are CPUs, and with one core kept busy. --scale adds a
# round trip of a 4 GiB - 1 byte file (needs about 9 GiB of memory and disk).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/setup.sh "${BUILD_PACKAGES[@]}" libbenchmark-dev lzop python3 tar time util-linux

cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" >/dev/null

options=()
files=()
while [ $# -gt 0 ]; do
    case "$1" in
        --scale) options+=(--scale) ;;
        --runs|--cold-runs|--pause) options+=("$1" "$2"); shift ;;
        *) files+=("$(realpath -- "$1")") ;;
    esac
    shift
done

source bench/corpus.sh
[ -s "$data/random.bin" ] || head -c 100000000 /dev/urandom > "$data/random.bin"
# Read every file once so that all tools find them in the page cache.
cat "$data/usr-include.tar" "$library" "$data/random.bin" "${files[@]}" > /dev/null

python3 bench/measure.py --bin-dir build/bench --harness build/bench/bench/library_call \
    --scratch "$data" "${options[@]}" "$data/usr-include.tar" "$library" "$data/random.bin" "${files[@]}"
