#!/usr/bin/env bash
# Builds brikk and debrikk in Release and runs them once on FILE (default: this
# README), in a scratch folder so that the checkout stays clean.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
scripts/setup.sh "${BUILD_PACKAGES[@]}"

cmake --preset release -DBRIKK_TESTS=OFF >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null

input=$(realpath "${1:-README.md}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
name=$(basename "$input")
cp -- "$input" "$scratch/$name"
cd "$scratch"

echo "\$ brikk $name"
status=0
"$OLDPWD/build/release/brikk/brikk" "$name" || status=$?
echo "(exit status $status)"
if [ "$status" -ne 0 ]; then
    exit "$status"
fi
container=$(ls -- *.lzo)
echo "$name: $(stat -c %s "$name") bytes; $container: $(stat -c %s "$container") bytes"
