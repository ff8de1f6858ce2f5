#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The stream decoder built with BRIKK_STREAM_NO_LIBC calls nothing: its
# object names no undefined symbol (nm -u), built by the stream page's own
# lines, and built with gcc, clang and avr-gcc (all three required) and
# arm-none-eabi-gcc (where installed) at -O2, -Os and -O3, with the flags
# the page gives firmware builds and with the macro alone. Each build is
# warning free as C89. The default build, for contrast, calls memmove and
# nothing else.
#   decoder_no_libc.sh SOURCE_DIR
set -eu
source_dir=$1
decoder=$source_dir/docs/stream-decoder/stream_decoder.c
page=$source_dir/docs/lzo1x-stream.md
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
firmware_flags="-ffreestanding -DBRIKK_STREAM_NO_LIBC"
# The page's lines for that build, run as written in a copy of docs/,
# print nothing.
awk '/^```sh$/ {inside = 1; block = ""; next}
     inside && /^```$/ {inside = 0; if (block ~ /BRIKK_STREAM_NO_LIBC -c/) {printf "%s", block; exit}; next}
     inside {block = block $0 "\n"}' "$page" > "$scratch/page.sh"
grep -qF -- "$firmware_flags" "$scratch/page.sh" ||
    { echo "the stream page does not build the decoder with $firmware_flags"; exit 1; }
mkdir "$scratch/docs"
cp -r "$source_dir/docs/stream-decoder" "$scratch/docs/"
printed=$(cd "$scratch/docs" && TMPDIR="$scratch" sh -eu "$scratch/page.sh")
[ -z "$printed" ] || { echo "the stream page's build without the C library calls: $printed"; exit 1; }

calls() {  # compiler flags...: the undefined symbols of the decoder's object
    "$@" -std=c89 -Wall -Wextra -Wconversion -pedantic -Werror -c "$decoder" -o "$scratch/decoder.o"
    nm -u "$scratch/decoder.o" | awk '{print $NF}' | tr '\n' ' '
}
builds=0
for compiler in gcc clang "avr-gcc -mmcu=atmega328p" "arm-none-eabi-gcc -mthumb -mcpu=cortex-m0"; do
    name=${compiler%% *}
    if ! command -v "$name" > /dev/null; then
        case $name in
            gcc | clang | avr-gcc) echo "$name is not installed"; exit 1 ;;
            *) echo "$name is not installed: its builds are not checked"; continue ;;
        esac
    fi
    for level in -O2 -Os -O3; do
        for flags in "$firmware_flags" -DBRIKK_STREAM_NO_LIBC; do
            # shellcheck disable=SC2086
            undefined=$(calls $compiler $level $flags)
            [ -z "$undefined" ] || { echo "$compiler $level $flags: the decoder calls $undefined"; exit 1; }
            builds=$((builds + 1))
        done
    done
done
# The default build's one call, so that the check above is known to see calls.
undefined=$(calls gcc -O2)
[ "$undefined" = "memmove " ] || { echo "the default build calls '$undefined', not memmove alone"; exit 1; }
echo "stream decoder without the C library: $builds builds call nothing; the default build calls memmove alone"
