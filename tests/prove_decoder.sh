#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Proves the stream decoder of docs/stream-decoder free of runtime errors
# for every input, with Frama-C's WP: every access inside the buffers,
# no overflow (signed or unsigned) and no lossy conversion, every helper's
# contract and loop invariant, and the entry points' promises (the written
# length within the room, the whole stream consumed when it is restored,
# only the listed outcomes; in place, no write into the stream's unread
# bytes), assuming nothing but the entry points' contracts and that of
# move_bytes, which calls memmove (skipped by the page's command: WP's
# typed memory model cannot carry the C library's char contract over to
# unsigned char). Once with the machine model of a 64-bit PC and once with a
# 16-bit one (16-bit int and size_t). Each proof is bounded by prover steps,
# not time, so a busy machine cannot fail it; the time limit only stops a
# prover that hangs. Fails unless every goal is proved.
#   prove_decoder.sh SOURCE_DIR
set -eu
source_dir=$1
decoder=$source_dir/docs/stream-decoder
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# why3 finds the provers once per user; WP names them itself.
[ -f "$HOME/.why3.conf" ] || why3 config detect > /dev/null 2>&1

# The stream page's command, as it stands (its continued lines joined), run
# in a copy of docs/ where the page runs it, once with each model.
command=$(sed -n '/^### What is proved/,/^## /p' "$source_dir/docs/lzo1x-stream.md" |
    sed -n '/^```sh$/,/^```$/p' | sed '1d;$d' | grep -v 'apt-get' | sed -e ':a' -e '/\\$/N; s/\\\n//; ta')
case "$command" in
    "frama-c -machdep x86_64 "*) ;;
    *) echo "the stream page shows no proof command:"; echo "$command"; exit 1 ;;
esac
# The one function taken on trust is move_bytes; no other is skipped.
skipped=$(echo "$command" | sed -n 's/.*-wp-skip-fct \([^ ]*\).*/\1/p')
[ "$skipped" = move_bytes ] || { echo "the proof command skips '$skipped', not move_bytes alone"; exit 1; }
mkdir "$scratch/docs"
cp -r "$decoder" "$scratch/docs/"
prove() {  # machine model, log
    (cd "$scratch/docs" && eval "$(echo "$command" | sed "s/-machdep x86_64/-machdep $1/")") > "$2" 2>&1
}
prove x86_64 "$scratch/x86_64.log" &
first=$!
prove x86_16 "$scratch/x86_16.log" || true
wait "$first" || true

failed=0
for model in x86_64 x86_16; do
    log=$scratch/$model.log
    summary=$(grep -E '^\[wp\] Proved goals:' "$log" || true)
    proved=$(echo "$summary" | sed -n 's/.*Proved goals: *\([0-9]*\) *\/ *\([0-9]*\).*/\1/p')
    total=$(echo "$summary" | sed -n 's/.*Proved goals: *\([0-9]*\) *\/ *\([0-9]*\).*/\2/p')
    if [ -z "$total" ] || [ "$proved" != "$total" ] || grep -qE '\[(Failed|Unknown|Timeout)\]|\[kernel\].*(error|warning)' "$log"; then
        echo "the decoder's proof fails with the $model model:"
        grep -E 'Failed|Unknown|Timeout|error|warning' -A2 "$log" | head -40 || tail -20 "$log"
        failed=1
    else
        echo "decoder proof, $model: $proved of $total goals proved"
    fi
done
[ "$failed" -eq 0 ]
