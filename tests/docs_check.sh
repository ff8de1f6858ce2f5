#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Checks the documents against the programs: no document names another
# version of brikk than the changelog's newest, the man pages (as the build
# made them) render without a warning, the magic(5) fragment names a real
# container (and only that), the C example in the format document restores
# a real container, and the stream page's program, built as the page says,
# restores one with the decoder alone; each of the README's Makefile rules
# builds containers with make -j2 and leaves none behind from a failed run,
# and the quiet one prints nothing but a failure's line; every
# promise of the README as it stood at d6e1eb2 is kept in the promises
# document or withdrawn by a named commit; no prose line of the user's
# documents is wider than 80 columns.
#   docs_check.sh SOURCE_DIR BRIKK MAN_DIR
set -eu
source_dir=$1
brikk=$2
man_dir=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The version is written by hand once, in the changelog; the build fills it
# in where a page needs it.
version=$(sed -n '1s/^brikk (\([0-9.]*\)).*/\1/p' "$source_dir/CHANGELOG")
named=$(cd "$source_dir" && git ls-files 2>/dev/null | grep -v '^CHANGELOG$' | grep -v '^tests/' |
    xargs grep -HnoE 'brikk[ _(]v?[0-9]+\.[0-9]+(\.[0-9]+)?' 2>/dev/null |
    grep -vE "brikk[ _(]v?$version\$" || true)
if [ -n "$named" ]; then
    echo "documents name another version than the changelog's $version:"; echo "$named"; exit 1
fi
for page in brikk debrikk; do
    grep -q "^\.TH .* \"brikk $version\"" "$man_dir/$page.1" ||
        { echo "the built $page.1 does not say brikk $version"; exit 1; }
done
echo "versions: every document names $version, the changelog's, or none"

# As man shows them on an 80-column terminal, and as groff sets them for
# one, with every warning on.
for page in brikk debrikk; do
    warnings=$(MANWIDTH=80 man --warnings=w -l "$man_dir/$page.1" 2>&1 > /dev/null)
    warnings=$warnings$(groff -t -man -Tutf8 -ww "$man_dir/$page.1" 2>&1 > /dev/null)
    if [ -n "$warnings" ]; then
        echo "the $page.1 page warns at 80 columns:"; echo "$warnings"; exit 1
    fi
done
echo "man pages: no warnings at 80 columns"

# The README's promises at d6e1eb2 (tests/promises.txt, made by
# tests/promises.sh) stand word for word in the promises document, or in
# the withdrawn list after a commit that exists.
"$source_dir/tests/promises.sh" check "$source_dir/docs/guarantees.md" \
    "$source_dir/tests/promises.txt" "$source_dir/tests/promises_withdrawn.txt"
if git -C "$source_dir" rev-parse --git-dir > /dev/null 2>&1; then
    for commit in $(grep -v '^#' "$source_dir/tests/promises_withdrawn.txt" | cut -f 1 | sort -u); do
        git -C "$source_dir" cat-file -e "$commit^{commit}" 2> /dev/null ||
            { echo "the withdrawn list names $commit, which is no commit"; exit 1; }
    done
fi
echo "promises: every one of the README's at d6e1eb2 kept in docs/guarantees.md, or withdrawn by a named commit"

# Prose (not code, not table rows) fits an 80-column terminal.
wide=$(cd "$source_dir" && awk '/^[ \t]*```/ {code = !code; next}
    !code && !/^[ \t]*\|/ && length > 80 {print FILENAME ":" FNR ": " length " columns"}' \
    README.md docs/guarantees.md docs/building.md docs/format.md docs/lzo1x-stream.md)
[ -z "$wide" ] || { echo "prose lines wider than 80 columns:"; echo "$wide"; exit 1; }
echo "documents: no prose line wider than 80 columns"

cd "$scratch"
mkdir bin
ln -s "$(realpath "$brikk")" bin/brikk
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

# The README's snippet for scripts keeps the first line of what failed,
# without the usage block that follows "Error opening input file!!!".
sed -n '/^  if ! said=\$(brikk/,/^  fi$/p' "$source_dir/README.md" > snippet.sh
[ "$(wc -l < snippet.sh)" -eq 3 ] || { echo "the README's snippet for scripts is not where it was"; exit 1; }
status=0
said=$(PATH="$scratch/bin:$PATH" f=missing.txt sh -c ". ./snippet.sh" 2>&1) || status=$?
if [ "$status" -ne 1 ] || [ "$said" != "brikk missing.txt: Error opening input file!!!" ]; then
    echo "the README's snippet for scripts says (status $status):"; echo "$said"; exit 1
fi
echo "README: its snippet for scripts keeps the line that says what failed"

# Each of the README's Makefile rules, as written, on its own, run by
# make -j2: every container restores, data that does not shrink gives an
# empty one, and a run that fails (past ulimit -f, status 4) leaves no
# partial container that a second make would take for a finished one. The
# quiet rule (the second) prints nothing on success, and on failure the
# line that says what failed after the target's name, on standard error.
rules=$(awk '/^  ```make$/ {n++; next} /^  ```$/ {next} n {print n "\t" $0}' "$source_dir/README.md" |
    cut -f 1 | sort -u)
[ "$(echo "$rules" | wc -l)" -eq 2 ] || { echo "the README shows not two Makefile rules"; exit 1; }
for rule in $rules; do
    mkdir "make$rule" && cd "make$rule"
    awk -v want="$rule" '/^  ```make$/ {n++; inside = (n == want); next}
                         inside && /^  ```$/ {inside = 0; next}
                         inside {sub(/^  /, ""); print}' "$source_dir/README.md" > Makefile
    grep -q '^%.lzo: %$' Makefile || { echo "README rule $rule: no %.lzo: % rule"; exit 1; }
    grep -q '^\.DELETE_ON_ERROR:$' Makefile || { echo "README rule $rule: no .DELETE_ON_ERROR"; exit 1; }
    cp ../data.txt a.txt && seq 1 30000 > b.txt && echo tiny > c.txt && seq 1 150000 > big.txt
    PATH="$scratch/bin:$PATH" make -s -j2 a.txt.lzo b.txt.lzo c.txt.lzo > made.out 2>&1
    for f in a.txt b.txt; do ../restore "$f.lzo" | cmp - "$f"; done
    [ -f c.txt.lzo ] && [ ! -s c.txt.lzo ] || { echo "README rule $rule: no empty c.txt.lzo"; exit 1; }
    status=0
    (ulimit -f 100 && PATH="$scratch/bin:$PATH" make -s big.txt.lzo > failed.out 2> failed.err) || status=$?
    [ "$status" -ne 0 ] || { echo "README rule $rule: make succeeded past ulimit -f"; exit 1; }
    [ ! -e big.txt.lzo ] || { echo "README rule $rule: a failed run left big.txt.lzo ($(wc -c < big.txt.lzo) bytes) behind"; exit 1; }
    if [ "$rule" -eq 2 ]; then
        [ ! -s made.out ] || { echo "the quiet rule printed on success:"; cat made.out; exit 1; }
        [ ! -s failed.out ] && [ "$(head -n 1 failed.err)" = "big.txt.lzo: Error writing file big.txt.lzo" ] ||
            { echo "the quiet rule, failing, printed:"; cat failed.out failed.err; exit 1; }
    fi
    PATH="$scratch/bin:$PATH" make -s big.txt.lzo > /dev/null
    ../restore big.txt.lzo | cmp - big.txt
    cd "$scratch"
done
echo "README: each of its Makefile rules makes containers with make -j2, a failed run leaves none behind, and the quiet one prints only the failure's line, with the target, on standard error"

# restore.c's two functions that the stream page shows: header_number and
# restore_container, from the first's comment to the second's last brace.
page_functions() {
    awk '/^\/\* The unsigned 32-bit little-endian/ {on = 1} on {print} on && /^}$/ && ++ends == 2 {exit}'
}

# The stream's description: its C example is restore.c's own functions, and
# its commands, run as they are written in a copy of docs/ (their mktemp
# folder made in this scratch folder), build restore.c with the decoder
# alone and restore a container.
sed -n '/^```c$/,/^```$/p' "$source_dir/docs/lzo1x-stream.md" | sed '1d;$d' |
    page_functions > page_function.c
grep -q '^int restore_container' page_function.c || { echo "the stream page shows no restore_container"; exit 1; }
page_functions < "$source_dir/docs/stream-decoder/restore.c" |
    cmp -s - page_function.c || { echo "the stream page's restore_container is not restore.c's"; exit 1; }
mkdir -p page/docs
cp -r "$source_dir/docs/." page/docs/
sed -n '/^## Reading a container with the decoder/,/^## /p' "$source_dir/docs/lzo1x-stream.md" |
    awk '/^```sh$/ {inside = 1; next} inside && /^```$/ {exit} inside' > page_commands.sh
[ -s page_commands.sh ] || { echo "the stream page shows no commands"; exit 1; }
if grep -q '/tmp' page_commands.sh; then
    echo "the stream page's commands write fixed names in /tmp"; exit 1
fi
(cd page/docs && PATH="$scratch/bin:$PATH" TMPDIR="$scratch" sh -eu "$scratch/page_commands.sh" > /dev/null) ||
    { echo "the stream page's commands fail:"; cat page_commands.sh; exit 1; }
# restore.c itself: warning free, and a status for each failure. It and the
# decoder build without a warning as C89 and as C99, with gcc and clang.
for compiler in gcc clang; do
    command -v "$compiler" > /dev/null || { echo "$compiler is not installed"; exit 1; }
    for standard in c89 c99; do
        "$compiler" -std=$standard -Wall -Wextra -Wconversion -pedantic -Werror -o restore_$standard \
            "$source_dir/docs/stream-decoder/restore.c" "$source_dir/docs/stream-decoder/stream_decoder.c" ||
            { echo "restore.c and the decoder warn under $compiler -std=$standard"; exit 1; }
    done
done
cc -std=c99 -Wall -Wextra -Wconversion -pedantic -Werror -o restore_strict \
    "$source_dir/docs/stream-decoder/restore.c" "$source_dir/docs/stream-decoder/stream_decoder.c"
./restore_strict data.lzo restored.txt && cmp data.txt restored.txt
head -c 40 data.lzo > cut.lzo
# A header that announces one byte more than the stream restores to.
announced=$(($(wc -c < data.txt) + 1))
{
    head -c 4 data.lzo
    # shellcheck disable=SC2059
    printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((announced & 255)) $((announced >> 8 & 255)) \
        $((announced >> 16 & 255)) $((announced >> 24 & 255)))"
    tail -c +9 data.lzo
} > long.lzo
for run in "1:./restore_strict" "2:./restore_strict missing.lzo out" "3:./restore_strict not-a-container out" \
           "3:./restore_strict data.txt out" "5:./restore_strict cut.lzo out" "6:./restore_strict data.lzo no/such/folder/out" \
           "7:./restore_strict long.lzo out" "2:./restore_strict --margin missing.lzo" \
           "3:./restore_strict --margin data.txt" "5:./restore_strict --margin cut.lzo" \
           "7:./restore_strict --margin long.lzo"; do
    expected=${run%%:*}
    status=0
    ${run#*:} 2> /dev/null || status=$?
    [ "$status" -eq "$expected" ] || { echo "${run#*:} ends with $status, not $expected"; exit 1; }
done
# The page's lines restoring in place build as C89, in a function that
# gives them the variables they name.
{
    echo '#include "stream_decoder.h"'
    echo 'int restore_in_place(unsigned char *area, size_t room, size_t compressed_size,'
    echo '                     unsigned long uncompressed_size)'
    echo '{'
    echo '    size_t data_len;'
    sed -n '/^### Restoring in place/,/^### Its size/p' "$source_dir/docs/lzo1x-stream.md" |
        awk '/^```c$/ {inside = 1; next} inside && /^```$/ {exit} inside' | sed 's/^/    /'
    echo '    return outcome;'
    echo '}'
} > in_place.c
grep -q brikk_stream_decode_in_place in_place.c || { echo "the stream page shows no in-place call"; exit 1; }
cc -std=c89 -Wall -Wextra -Wconversion -pedantic -Werror -I"$source_dir/docs/stream-decoder" -c in_place.c ||
    { echo "the stream page's in-place lines do not build"; cat in_place.c; exit 1; }
# restore --margin prints a number of bytes, as the page shows.
./restore_strict --margin data.lzo | grep -qx '[0-9][0-9]*' ||
    { echo "restore --margin prints no margin"; exit 1; }
if command -v avr-gcc > /dev/null; then
    avr-gcc -mmcu=atmega1284p -std=c99 -Wall -Wextra -Wconversion -pedantic -Werror \
        -I"$source_dir/docs/stream-decoder" -c page_function.c -include string.h -include stream_decoder.h \
        -o page_function16.o
fi
echo "stream document: restore.c, built as the page says, restores a container with the decoder alone and prints its in-place margin; the in-place lines build; a status for each failure; C89 and C99, gcc and clang, warning free"

# The decoder's check against the library, as the page builds and runs it,
# finds no difference; it builds warning free as C89 and C99 too.
sed -n '/^### What is checked/,/^## /p' "$source_dir/docs/lzo1x-stream.md" |
    awk '/^```sh$/ {inside = 1; next} inside && /^```$/ {exit} inside' > check_commands.sh
grep -q check_decoder check_commands.sh || { echo "the stream page shows no command for its check"; exit 1; }
grep -q BRIKK_STREAM_NO_LIBC check_commands.sh ||
    { echo "the stream page does not check the build without the C library"; exit 1; }
for standard in c89 c99; do
    for build in "" -DBRIKK_STREAM_NO_LIBC; do
        # shellcheck disable=SC2086
        cc -std=$standard -Wall -Wextra -Wconversion -pedantic -Werror $build -o check_$standard \
            "$source_dir/docs/stream-decoder/check_decoder.c" -llzo2 ||
            { echo "check_decoder.c warns as $standard $build"; exit 1; }
    done
done
(cd page/docs && TMPDIR="$scratch" sh -eu "$scratch/check_commands.sh") ||
    { echo "the decoder's check fails:"; cat check_commands.sh; exit 1; }
echo "stream document: the decoder's check, run as the page says on both builds, finds no difference from the library"

# The check sees every write into the stream's unread bytes, whatever it
# writes: with the in-place fence planted one byte late, its watch counts
# such writes, in more cases than the comparisons alone fail.
mkdir planted
cp "$source_dir/docs/stream-decoder/"* planted/
sed -i 's/return (d->in_place ? d->gap + d->ip : d->out_cap) - d->op;/return (d->in_place ? d->gap + d->ip + 1 : d->out_cap) - d->op;/' \
    planted/stream_decoder.c
! cmp -s planted/stream_decoder.c "$source_dir/docs/stream-decoder/stream_decoder.c" ||
    { echo "the fence to plant a fault in is no longer in the decoder"; exit 1; }
cc -O2 -o planted/check planted/check_decoder.c -llzo2
status=0
planted/check > planted/report || status=$?
writes=$(sed -n 's/.* \([0-9]*\) writes into unread stream bytes.*/\1/p' planted/report)
[ "$status" -eq 1 ] && [ "${writes:-0}" -gt 0 ] && grep -q 'wrote into unread stream bytes' planted/report ||
    { echo "the decoder's check does not see a fence one byte late:"; cat planted/report; exit 1; }
echo "stream document: the decoder's check sees a fence planted one byte late ($writes writes into unread stream bytes)"

# run.sh takes regular files only: a device would be copied without end.
status=0
"$source_dir/run.sh" /dev/zero > /dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || { echo "run.sh /dev/zero ends with $status, not 2"; exit 1; }
echo "run.sh: a FILE that is not a regular file is refused with 2"
