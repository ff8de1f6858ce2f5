#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The stream decoder of docs/stream-decoder against the LZO library's safe
# decoder: its throughput on a tar of /usr/include, on the largest shared
# library of the system and on 100 MB of compressed files, restored from
# memory by both, the decoder built at -O2 and at -Os, and its code size
# (.text, -Os) on an 8-bit AVR and on Cortex-M0 and M4; and the margin
# restoring in place needs on those files and on data that barely shrinks:
#   bench/stream_decoder.sh [--rounds N] [FILE...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/setup.sh "${BUILD_PACKAGES[@]}" libbenchmark-dev tar gcc-avr avr-libc gcc-arm-none-eabi libnewlib-arm-none-eabi binutils

cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target stream_decoder_speed stream_decoder_speed_os \
    stream_decoder_speed_no_libc stream_decoder_speed_os_no_libc in_place_margin >/dev/null

options=()
files=()
while [ $# -gt 0 ]; do
    case "$1" in
        --rounds) options+=("$1" "$2"); shift ;;
        *) files+=("$(realpath -- "$1")") ;;
    esac
    shift
done
source bench/corpus.sh

for speed in speed speed_no_libc speed_os speed_os_no_libc; do
    case $speed in
        speed) echo "Throughput, restoring from memory (medians of the rounds), the decoder at -O2:" ;;
        speed_no_libc) echo "The same, the decoder at -O2 without the C library (BRIKK_STREAM_NO_LIBC):" ;;
        speed_os) echo "The same, the decoder at -Os:" ;;
        speed_os_no_libc) echo "The same, the decoder at -Os without the C library:" ;;
    esac
    build/bench/bench/stream_decoder_$speed "${options[@]}" "$data/usr-include.tar" "$library" \
        "$data/compressed.bin" "${files[@]}"
    echo
done

echo "Code size of docs/stream-decoder/stream_decoder.c, .text in bytes, -Os, the default build and"
echo "the one without the C library (BRIKK_STREAM_NO_LIBC):"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
echo "| target | compiler | default | without the C library |"
echo "|---|---|---:|---:|"
while IFS='|' read -r target compiler flags; do
    sizes=()
    for define in "" "-ffreestanding -DBRIKK_STREAM_NO_LIBC"; do
        # shellcheck disable=SC2086
        $compiler $flags $define -std=c99 -Os -c docs/stream-decoder/stream_decoder.c -o "$scratch/decoder.o"
        sizes+=("$(size -A "$scratch/decoder.o" | awk '$1 == ".text" {print $2}')")
    done
    echo "| $target | $($compiler -dumpversion) $compiler | ${sizes[0]} | ${sizes[1]} |"
done <<'TARGETS'
AVR (ATmega328P, 8-bit)|avr-gcc|-mmcu=atmega328p
Cortex-M0|arm-none-eabi-gcc|-mthumb -mcpu=cortex-m0
Cortex-M4|arm-none-eabi-gcc|-mthumb -mcpu=cortex-m4
TARGETS

echo
echo "The in-place margin (bytes beyond the data's length), and the search for the worst:"
build/bench/bench/in_place_margin "$data/usr-include.tar" "$library" "${files[@]}" --search
