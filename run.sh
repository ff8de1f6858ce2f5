#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds brikk and debrikk in Release, then runs one full cycle on FILE
# (default: this README) in a scratch folder, so that the checkout stays
# clean: compress, restore, and compare the restored file with the original.
# FILE must be a regular file: a device or a FIFO would be copied without
# end.
set -euo pipefail
file=${1:-$(dirname "$0")/README.md}
if [ ! -f "$file" ]; then
    echo "run.sh: $file is not a regular file (usage: ./run.sh [FILE])" >&2
    exit 2
fi
file=$(realpath -- "$file")
cd "$(dirname "$0")"
source scripts/packages.sh
scripts/setup.sh "${BUILD_PACKAGES[@]}"

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target brikk debrikk >/dev/null
bin=$PWD/build/release

input=$file
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
name=$(basename -- "$input")
cp -- "$input" "$scratch/$name"
cd "$scratch"

# An argument as a shell would take it back: as it stands when it holds only
# characters no shell treats specially, else in single quotes.
quoted() {
    if [[ $1 =~ ^[A-Za-z0-9_./+:=@%,-]+$ ]]; then
        printf '%s' "$1"
    else
        printf "'%s'" "${1//\'/\'\\\'\'}"
    fi
}

step() {  # prints the command, runs it, prints its status; stops on failure
    local word
    printf '$ %s' "$1"
    for word in "${@:2}"; do printf ' '; quoted "$word"; done
    echo
    local status=0
    "$bin/$1/$1" "${@:2}" || status=$?
    echo "(exit status $status)"
    [ "$status" -eq 0 ] || exit "$status"
}

container=${name%%.*}.lzo
[ -n "${name%%.*}" ] || container=$name.lzo
step brikk "$name" "$container"
if [ ! -s "$container" ]; then
    echo "verdict: $name does not shrink; nothing stored"
    exit 0
fi
step debrikk "$container" "$name.restored"
echo "$name: $(stat -c %s -- "$name") bytes; $container: $(stat -c %s -- "$container") bytes"
if cmp -s -- "$name" "$name.restored"; then
    echo "verdict: restored file is identical to $name"
else
    echo "verdict: restored file DIFFERS from $name"
    exit 1
fi
