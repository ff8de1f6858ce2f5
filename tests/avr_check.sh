#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the stream decoder for a 16-bit AVR with Debian's gcc-avr, warning
# free with the flags its page asks for, and runs the table of hand-made
# streams on it in simavr: the default build and the one without the C
# library (BRIKK_STREAM_NO_LIBC).
#   avr_check.sh SOURCE_DIR
set -eu
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mcu=atmega1284p
flags="-std=c99 -Wall -Wextra -Wconversion -pedantic -Werror -Os -mmcu=$mcu"
for build in default no_libc; do
    define=
    [ "$build" = no_libc ] && define=-DBRIKK_STREAM_NO_LIBC
    # shellcheck disable=SC2086
    avr-gcc $flags $define -I"$source_dir/docs/stream-decoder" -I"$source_dir/tests" \
        "$source_dir/tests/avr/stream_cases_avr.c" "$source_dir/docs/stream-decoder/stream_decoder.c" \
        -o "$scratch/cases.elf"
    # simavr colours what the serial port prints and marks each line's end.
    timeout 120 simavr -m "$mcu" -f 16000000 "$scratch/cases.elf" 2>&1 |
        sed 's/\x1b\[[0-9;]*m//g; s/\.$//' > "$scratch/run.log" || true
    echo "$build build:"
    grep -v '^Loaded' "$scratch/run.log" || true
    grep -qx 'int is 16 bits' "$scratch/run.log" || { echo "no 16-bit run"; exit 1; }
    grep -qE '^[1-9][0-9]* passed, 0 failed, [0-9]+ skipped$' "$scratch/run.log" ||
        { echo "the decoder failed on the AVR"; exit 1; }
done
