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
scripts/setup.sh "${BUILD_PACKAGES[@]}" libbenchmark-dev tar gcc-avr avr-libc gcc-arm-none-eabi binutils

cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target stream_decoder_speed stream_decoder_speed_os in_place_margin >/dev/null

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

echo "Throughput, restoring from memory (medians of the rounds), the decoder at -O2:"
build/bench/bench/stream_decoder_speed "${options[@]}" "$data/usr-include.tar" "$library" \
    "$data/compressed.bin" "${files[@]}"
echo
echo "The same, the decoder at -Os:"
build/bench/bench/stream_decoder_speed_os "${options[@]}" "$data/usr-include.tar" "$library" \
    "$data/compressed.bin" "${files[@]}"

echo
echo "Code size of docs/stream-decoder/stream_decoder.c, .text in bytes, -Os:"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
echo "| target | compiler | bytes |"
echo "|---|---|---:|"
while IFS='|' read -r target compiler flags; do
    # shellcheck disable=SC2086
    $compiler $flags -std=c99 -Os -c docs/stream-decoder/stream_decoder.c -o "$scratch/decoder.o"
    bytes=$(size -A "$scratch/decoder.o" | awk '$1 == ".text" {print $2}')
    echo "| $target | $($compiler -dumpversion) $compiler | $bytes |"
done <<'TARGETS'
AVR (ATmega328P, 8-bit)|avr-gcc|-mmcu=atmega328p
Cortex-M0|arm-none-eabi-gcc|-mthumb -mcpu=cortex-m0
Cortex-M4|arm-none-eabi-gcc|-mthumb -mcpu=cortex-m4
TARGETS

echo
echo "The in-place margin (bytes beyond the data's length), and the search for the worst:"
build/bench/bench/in_place_margin "$data/usr-include.tar" "$library" "${files[@]}" --search
