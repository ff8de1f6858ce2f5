#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs what the build needs, checks the formatting, builds brikk, debrikk
# and the suite and runs the suite through ctest (in Release, where its
# programs also run whole, in order and shuffled; in the portable
# build without Linux-only interfaces, then under AddressSanitizer and
# UndefinedBehaviorSanitizer), runs clang-tidy, checks the install rules and
# the Debian package, proves the stream decoder free of runtime errors, and
# gives each fuzz target a short run when clang and its fuzzer runtime are
# present. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
scripts/setup.sh "${TEST_PACKAGES[@]}"

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-30}

own_sources() { git ls-files -- "$@"; }

echo "== Formatting (clang-format)"
own_sources '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

echo "== Release build and suite"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

echo "== The suite's programs run whole, in order and shuffled"
# ctest runs each test in a process of its own; run whole, every test also
# meets what the tests before it left in the process (threads, signal
# dispositions). The seed is printed so that a failing order can be run again.
seed=$(( $(date +%s) % 100000 ))
for binary in unit_tests program_tests inprocess_tests; do
    "build/release/tests/$binary" --gtest_brief=1
    echo "$binary shuffled with --gtest_random_seed=$seed"
    "build/release/tests/$binary" --gtest_brief=1 --gtest_shuffle --gtest_random_seed="$seed"
done

echo "== clang-tidy"
own_sources common brikk debrikk tests ':!tests/fuzz' | grep '\.cpp$' |
    xargs -P "$jobs" -n 4 clang-tidy -p build/release --quiet 2> /dev/null

echo "== Install rules and Debian package"
tests/package_check.sh build/release

echo "== Portable build (no Linux-only interfaces) and suite"
cmake --preset portable >/dev/null
cmake --build --preset portable -j "$jobs"
ctest --preset portable -j "$jobs"
# A build on Linux alone would not catch a stray Linux call: the portable
# programs import none of the interfaces only Linux has.
for program in brikk debrikk; do
    if nm -u "build/portable/$program/$program" |
        grep -wE 'fallocate(64)?|mremap|madvise|process_vm_readv|sched_getaffinity|inotify_[a-z0-9_]+|f?statfs(64)?'; then
        echo "the portable $program imports the Linux-only interfaces above"; exit 1
    fi
done
echo "portable programs: no Linux-only import"
# Nor does any of their files need a header or a macro only Linux has: they
# compile where each Linux-only header is an #error and the common headers
# lack Linux's own macros (tests/portable_headers, searched first).
cmake --preset portable-headers >/dev/null
cmake --build --preset portable-headers -j "$jobs" >/dev/null
echo "portable programs: compiled without Linux's own headers and macros"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build and suite"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --preset asan -j "$jobs"

echo "== The stream decoder proved free of runtime errors (Frama-C WP; both builds, 64-, 32- and 16-bit models)"
tests/prove_decoder.sh "$PWD"

if command -v clang++-14 >/dev/null && dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q 'ok installed'; then
    echo "== Fuzz targets, ${fuzz_seconds} s each"
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "$jobs"
    own_sources tests/fuzz | grep '\.cpp$' | xargs clang-tidy -p build/fuzz --quiet 2> /dev/null
    fuzz=build/fuzz/tests/fuzz
    # Each target's scratch folder goes where the check below can see that
    # it was removed.
    rm -rf "$fuzz/tmp" && mkdir -p "$fuzz/tmp"
    declare -A pids
    for target in debrikk roundtrip stream; do
        mkdir -p "$fuzz/corpus/$target"
        TMPDIR="$PWD/$fuzz/tmp" "$fuzz/fuzz_$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
            "$fuzz/corpus/$target" "$fuzz/seeds/$target" > "$fuzz/$target.log" 2>&1 &
        pids[$target]=$!
    done
    failed=0
    for target in "${!pids[@]}"; do
        if wait "${pids[$target]}"; then
            runs=$(awk '/^stat::number_of_executed_units/ {print $2}' "$fuzz/$target.log")
            echo "fuzz_$target: $runs runs, no finding"
        else
            echo "fuzz_$target FOUND A FAULT:"
            tail -40 "$fuzz/$target.log"
            failed=1
        fi
    done
    if [ -n "$(ls -A "$fuzz/tmp")" ]; then
        echo "the fuzz targets left files behind:"; ls -A "$fuzz/tmp"; failed=1
    fi
    [ "$failed" -eq 0 ]
else
    echo "== Fuzz targets skipped: clang++-14 or libclang-rt-14-dev is not installed"
fi
