#!/usr/bin/env bash
# Installs what the build needs, builds brikk, debrikk and the suite, and runs
# the suite through ctest. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
scripts/setup.sh "${TEST_PACKAGES[@]}"

jobs=$(nproc)

echo "== Release build and suite"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"
