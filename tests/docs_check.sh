#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Checks the documents against the programs: the man pages render without a
# warning, the magic(5) fragment names a real container (and only that), and
# the C example in the format document restores a real container.
#   docs_check.sh SOURCE_DIR BRIKK
set -eu
source_dir=$1
brikk=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# As man shows them on an 80-column terminal, and as groff sets them for
# one, with every warning on.
for page in brikk debrikk; do
    warnings=$(MANWIDTH=80 man --warnings=w -l "$source_dir/docs/$page.1" 2>&1 > /dev/null)
    warnings=$warnings$(groff -t -man -Tutf8 -ww "$source_dir/docs/$page.1" 2>&1 > /dev/null)
    if [ -n "$warnings" ]; then
        echo "the $page.1 page warns at 80 columns:"; echo "$warnings"; exit 1
    fi
done
echo "man pages: no warnings at 80 columns"

cd "$scratch"
i=0
while [ $i -lt 200 ]; do echo "boot payload line $i"; i=$((i + 1)); done > data.txt
"$brikk" data.txt > /dev/null
n=$(wc -c < data.txt)
m=$(($(wc -c < data.lzo) - 12))
named=$(file -b -m "$source_dir/docs/brikk.magic" data.lzo)
expected="brikk LZO1X container, $n bytes uncompressed, $m bytes payload"
if [ "$named" != "$expected" ]; then
    echo "file names the container \"$named\", expected \"$expected\""; exit 1
fi
printf 'LZO!' > not-a-container
cat data.lzo >> not-a-container
if file -b -m "$source_dir/docs/brikk.magic" not-a-container | grep -q brikk; then
    echo "file takes \"LZO!\" for a container"; exit 1
fi
# Chained to the system's database, as the README shows it, other files
# keep their names.
chained="$source_dir/docs/brikk.magic:/usr/share/misc/magic"
if [ "$(file -b -m "$chained" data.lzo)" != "$expected" ] || ! file -b -m "$chained" data.txt | grep -q text; then
    echo "the fragment chained to the system's database names otherwise"; exit 1
fi
echo "magic: names a container and its size, and nothing else"

# A document's C example is a function restore(file, file_len, out,
# out_cap); `example DOCUMENT FUNCTION` writes it with a main that restores
# the container named on the command line to standard output.
example() {
    sed -n '/^```c$/,/^```$/p' "$source_dir/docs/$1" | sed '1d;$d'
    cat <<C
#include <stdio.h>
int main(int argc, char **argv)
{
    static unsigned char file[1 << 20], out[1 << 20];
    FILE *in = argc == 2 ? fopen(argv[1], "rb") : NULL;
    size_t len;
    long restored;
    if (in == NULL)
        return 2;
    len = fread(file, 1, sizeof file, in);
    restored = $2(file, len, out, sizeof out);
    if (restored < 0)
        return 1;
    fwrite(out, 1, (size_t)restored, stdout);
    return 0;
}
C
}

example format.md brikk_restore > restore.c
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags lzo2) restore.c $(pkg-config --libs lzo2) -o restore
./restore data.lzo | cmp - data.txt
if ./restore not-a-container > /dev/null; then
    echo "the example restores a file that is not a container"; exit 1
fi
echo "format document: its C example restores a container"

# Its header-reading lines are right where int is 16 bits, as on the small
# microcontrollers such a reader runs on: every byte is widened before it
# is shifted.
{
    echo '#include <stdint.h>'
    echo 'uint32_t sizes(const unsigned char *file);'
    echo 'uint32_t sizes(const unsigned char *file)'
    echo '{'
    sed -n '/^```c$/,/^```$/p' "$source_dir/docs/format.md" | sed -n '/uint32_t [nm] = /,/;$/p'
    echo '    return n ^ m;'
    echo '}'
} > header16.c
for compiler in avr-gcc cc; do
    if command -v "$compiler" > /dev/null; then
        flags="-std=c99 -Wall -Wextra -Wconversion -pedantic -Werror -c"
        [ "$compiler" = avr-gcc ] && flags="$flags -mmcu=atmega328p"
        # shellcheck disable=SC2086
        "$compiler" $flags header16.c -o header16.o || { echo "the header-reading lines warn under $compiler"; exit 1; }
    elif [ "$compiler" = avr-gcc ]; then
        echo "avr-gcc is not installed"; exit 1
    fi
done
echo "format document: its header-reading lines build without a warning for 16-bit int (avr-gcc)"

# The stream's description: its C example restores a container with the
# decoder written from the page, and builds for 16-bit int as well.
example lzo1x-stream.md restore_container > stream_restore.c
decoder="$source_dir/docs/stream-decoder"
cc -std=c99 -Wall -Wextra -Wconversion -pedantic -Werror -I"$decoder" stream_restore.c \
    "$decoder/stream_decoder.c" -o stream_restore
./stream_restore data.lzo | cmp - data.txt
if ./stream_restore not-a-container > /dev/null; then
    echo "the stream page's example restores a file that is not a container"; exit 1
fi
if command -v avr-gcc > /dev/null; then
    sed -n '/^```c$/,/^```$/p' "$source_dir/docs/lzo1x-stream.md" | sed '1d;$d' > stream_restore16.c
    avr-gcc -mmcu=atmega1284p -std=c99 -Wall -Wextra -Wconversion -pedantic -Werror -I"$decoder" \
        -c stream_restore16.c -o stream_restore16.o
fi
echo "stream document: its C example restores a container with the decoder, also for 16-bit int"
