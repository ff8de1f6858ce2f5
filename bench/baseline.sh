#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds brikk and debrikk as they were at an earlier commit, in Release,
# for benchmarks that pair this build with that one:
#   bench/baseline.sh REV     (prints the folder that holds brikk/ and debrikk/)
# The commit's tree is taken with git archive into build/baseline-REV/src
# and built there without its tests; a second call reuses the build.
set -euo pipefail
cd "$(dirname "$0")/.."
rev=$(git rev-parse --short "${1:?usage: bench/baseline.sh REV}")
root=$PWD/build/baseline-$rev
if [ ! -x "$root/bin/brikk/brikk" ] || [ ! -x "$root/bin/debrikk/debrikk" ]; then
    rm -rf "$root"
    mkdir -p "$root/src"
    git archive "$rev" | tar -x -C "$root/src"
    cmake -S "$root/src" -B "$root/bin" -DCMAKE_BUILD_TYPE=Release -DBRIKK_HARDEN=ON \
        -DBRIKK_TESTS=OFF --no-warn-unused-cli >/dev/null
    cmake --build "$root/bin" -j "$(nproc)" --target brikk debrikk >/dev/null
fi
echo "$root/bin"
