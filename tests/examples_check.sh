#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs the examples that the README and the man pages show, on the files in
# docs/examples, and compares what they print with what the documents say.
#   examples_check.sh SOURCE_DIR BRIKK DEBRIKK
# A README example is a ```console block; a man page's is its EXAMPLES
# section between .nf and .fi. Each line that starts with "$ " is a command,
# run by sh in a fresh copy of docs/examples with both programs on PATH;
# the lines up to the next command are what it must print.
set -eu
source_dir=$1
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
ln -s "$(realpath "$2")" "$bin/brikk"
ln -s "$(realpath "$3")" "$bin/debrikk"

# Prints the example blocks of a document, each line as it stands and a
# line "@@" after each block.
readme_blocks() {
    awk '/^```console$/ {inside = 1; next} inside && /^```$/ {inside = 0; print "@@"; next} inside' "$1"
}
man_blocks() {
    awk '/^\.SH / {examples = ($2 == "EXAMPLES")} examples && /^\.nf$/ {inside = 1; next}
         inside && /^\.fi$/ {inside = 0; print "@@"; next} inside' "$1" | sed 's/\\-/-/g'
}

# Runs each block in a fresh copy of the examples and prints what a reader
# would see: each command behind "$ ", then its output.
replay() {
    script=""
    while IFS= read -r line; do
        case "$line" in
            @@)
                work=$(mktemp -d)
                cp "$source_dir"/docs/examples/* "$work"
                (cd "$work" && PATH="$bin:$PATH" sh -c "$script" 2>&1) || true
                rm -rf "$work"
                echo "@@"
                script=""
                ;;
            '$ '*)
                command=${line#\$ }
                quoted=$(printf '%s' "$line" | sed "s/'/'\\\\''/g")
                script="$script
printf '%s\n' '$quoted'
$command"
                ;;
        esac
    done
}

failed=0
check() {  # name, blocks
    expected=$(printf '%s\n' "$2")
    actual=$(printf '%s\n' "$2" | replay)
    if [ "$expected" != "$actual" ]; then
        echo "$1: the examples print otherwise:"
        printf '%s\n' "$actual" > "$bin/actual"
        printf '%s\n' "$expected" | diff "$bin/actual" - || true
        failed=1
    fi
}
check README.md "$(readme_blocks "$source_dir/README.md")"
for page in brikk debrikk; do
    check "$page.1" "$(man_blocks "$source_dir/docs/$page.1")"
done
[ "$failed" -eq 0 ]
echo "examples: the README's and the man pages' print what they show"
