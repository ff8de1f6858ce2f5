#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Proves the stream decoder of docs/stream-decoder free of runtime errors
# for every input, with Frama-C's WP: every access inside the buffers,
# no overflow (signed or unsigned) and no lossy conversion, every helper's
# contract and loop invariant, and the entry points' promises (the written
# length within the room, the whole stream consumed when it is restored,
# only the listed outcomes; in place, no write into the stream's unread
# bytes). Both builds, with the stream page's two commands: the default
# one, which calls memmove and so takes move_bytes's contract as given
# (WP's typed memory model cannot carry the C library's char contract over
# to unsigned char), and the one with BRIKK_STREAM_NO_LIBC, proved whole,
# with no function skipped. Each with the machine models of a 64-bit PC,
# a 32-bit one (int, long and size_t of 32 bits, as on Cortex-M and RV32)
# and a 16-bit one (16-bit int and size_t, as on an AVR), as many at a time
# as there are CPUs. Each proof is bounded by prover steps, not time, so a
# busy machine cannot fail it; the time limit only stops a prover that
# hangs. Fails unless every goal of every proof is proved.
#   prove_decoder.sh SOURCE_DIR
set -eu
source_dir=$1
decoder=$source_dir/docs/stream-decoder
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# why3 finds the provers once per user; WP names them itself.
[ -f "$HOME/.why3.conf" ] || why3 config detect > /dev/null 2>&1

# The stream page's commands, as they stand (their continued lines joined),
# one per line.
sed -n '/^### What is proved/,/^## /p' "$source_dir/docs/lzo1x-stream.md" |
    sed -n '/^```sh$/,/^```$/p' | sed '1d;$d' | grep -v 'apt-get' |
    sed -e ':a' -e '/\\$/N; s/\\\n//; ta' | grep '^frama-c ' > "$scratch/commands" || true
[ "$(wc -l < "$scratch/commands")" -eq 2 ] ||
    { echo "the stream page does not show two proof commands:"; cat "$scratch/commands"; exit 1; }
default=$(grep -v 'BRIKK_STREAM_NO_LIBC' "$scratch/commands" || true)
no_libc=$(grep 'BRIKK_STREAM_NO_LIBC' "$scratch/commands" || true)
for command in "$default" "$no_libc"; do
    case "$command" in
        "frama-c -machdep x86_64 "*) ;;
        *) echo "the stream page's proof commands are not one for each build:"; cat "$scratch/commands"; exit 1 ;;
    esac
done
# The default build takes move_bytes alone on trust; the other, nothing.
skipped=$(echo "$default" | sed -n 's/.*-wp-skip-fct \([^ ]*\).*/\1/p')
[ "$skipped" = move_bytes ] || { echo "the default build's proof skips '$skipped', not move_bytes alone"; exit 1; }
case "$no_libc" in
    *-wp-skip-fct*) echo "the proof of the build without the C library skips a function"; exit 1 ;;
esac

# Each proof in a copy of docs/, where the page runs its commands.
mkdir "$scratch/docs"
cp -r "$decoder" "$scratch/docs/"
echo "$default" > "$scratch/default.command"
echo "$no_libc" > "$scratch/no_libc.command"
cat > "$scratch/prove_one.sh" <<'PROVE'
# prove_one.sh SCRATCH BUILD MODEL: the build's command with the model.
command=$(sed "s/-machdep x86_64/-machdep $3/" "$1/$2.command")
cd "$1/docs" && eval "$command" > "$1/$2.$3.log" 2>&1 || true
PROVE
jobs=$(nproc 2>/dev/null || echo 2)
for build in default no_libc; do
    for model in x86_64 x86_32 x86_16; do
        echo "$scratch $build $model"
    done
done | xargs -P "$jobs" -L 1 sh "$scratch/prove_one.sh"

failed=0
for build in default no_libc; do
    for model in x86_64 x86_32 x86_16; do
        log=$scratch/$build.$model.log
        summary=$(grep -E '^\[wp\] Proved goals:' "$log" || true)
        proved=$(echo "$summary" | sed -n 's/.*Proved goals: *\([0-9]*\) *\/ *\([0-9]*\).*/\1/p')
        total=$(echo "$summary" | sed -n 's/.*Proved goals: *\([0-9]*\) *\/ *\([0-9]*\).*/\2/p')
        if [ -z "$total" ] || [ "$proved" != "$total" ] ||
            grep -qE '\[(Failed|Unknown|Timeout)\]|\[kernel\].*(error|warning)' "$log"; then
            echo "the decoder's proof fails, $build build, $model model:"
            grep -E 'Failed|Unknown|Timeout|error|warning' -A2 "$log" | head -40 || tail -20 "$log"
            failed=1
        else
            echo "decoder proof, $build build, $model: $proved of $total goals proved"
        fi
    done
done
[ "$failed" -eq 0 ]
