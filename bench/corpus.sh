# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=bash
# The benchmarks' files, sourced by the bench scripts: `data`, the folder
# that holds them ($BENCH_DATA, or brikk-bench in $TMPDIR or /tmp), with a
# tar of /usr/include made there once, and 100 MB of compressed files of
# the system laid end to end (data that barely shrinks), made there once;
# and `library`, the largest shared library of the system.
data=${BENCH_DATA:-${TMPDIR:-/tmp}/brikk-bench}
mkdir -p "$data"
[ -s "$data/usr-include.tar" ] || tar -cf "$data/usr-include.tar" -C /usr include 2>/dev/null
library=$(find /usr/lib /usr/lib64 -name '*.so*' -type f -printf '%s %p\n' 2>/dev/null | sort -n | tail -1 | cut -d' ' -f2-)
[ -s "$data/compressed.bin" ] ||
    find /usr /var/cache/apt -type f \( -name '*.gz' -o -name '*.xz' -o -name '*.bz2' -o -name '*.png' -o -name '*.deb' \) \
        -size +10k 2>/dev/null | sort | xargs cat 2>/dev/null | head -c 100000000 > "$data/compressed.bin"
