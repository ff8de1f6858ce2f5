#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Small and medium files, where a fixed cost of a run shows: brikk and
# debrikk paired with lzop and with the programs of an earlier commit, alone
# and pinned to one CPU:
#   bench/small.sh [--baseline REV] [--runs N] [--loop-runs N]
# Files: a 45 KB header (/usr/include/unistd.h), 1 MB and 4 MiB + 4 KiB of a
# tar of /usr/include (just above the size from which files are mapped),
# and a shell loop over every header of /usr/include (the pattern of a
# build). REV defaults to d77eebd, the build before the kernel's change
# watches. Last, brikk on 100 MB into a fresh output and into an existing
# output of exactly the input's length, which it reads whole to tell it from
# the input.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/setup.sh "${BUILD_PACKAGES[@]}" lzop python3 tar

baseline=d77eebd
options=()
while [ $# -gt 0 ]; do
    case "$1" in
        --baseline) baseline=$2; shift ;;
        --runs|--loop-runs) options+=("$1" "$2"); shift ;;
        *) echo "usage: bench/small.sh [--baseline REV] [--runs N] [--loop-runs N]" >&2; exit 2 ;;
    esac
    shift
done

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target brikk debrikk >/dev/null
base=$(bench/baseline.sh "$baseline")

source bench/corpus.sh
mkdir -p "$data/headers"
head -c 1000000 "$data/usr-include.tar" > "$data/1mb.tar"
head -c $((4 * 1048576 + 4096)) "$data/usr-include.tar" > "$data/4mib-and-a-page.tar"
cp /usr/include/unistd.h "$data/unistd.h"
find /usr/include -maxdepth 1 -name '*.h' -type f -exec cp -t "$data/headers" {} +
echo "baseline $baseline: $base"
# The tar repeated up to 100 MB: head ends the loop with SIGPIPE, which is
# no failure here.
if [ ! -s "$data/100mb.tar" ]; then
    set +o pipefail
    while :; do cat "$data/usr-include.tar"; done | head -c 100000000 > "$data/100mb.tar"
    set -o pipefail
fi
python3 bench/small_files.py --ours build/release --base "$base" --scratch "$data" \
    --folder "$data/headers" --same-length "$data/100mb.tar" "${options[@]}" \
    "$data/unistd.h" "$data/1mb.tar" "$data/4mib-and-a-page.tar"
