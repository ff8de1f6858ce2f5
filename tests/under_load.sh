#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs the suite ROUNDS times in each of three conditions: alone, with one
# core kept busy, and with every core kept busy, by low-priority loops (as a
# busy CI host or a build beside it would). Prints each round's result and,
# at the end, the rounds that failed with their failing tests; exits 1 when
# any round failed.
#
#   tests/under_load.sh [--preset NAME] [ROUNDS]   (default: release, 5)
set -euo pipefail
cd "$(dirname "$0")/.."

preset=release
if [ "${1:-}" = "--preset" ]; then
    preset=$2
    shift 2
fi
rounds=${1:-5}
cores=$(nproc)

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$cores" >/dev/null

loops=()
stop_loops() {
    if [ ${#loops[@]} -gt 0 ]; then
        kill "${loops[@]}" 2>/dev/null || true
        wait "${loops[@]}" 2>/dev/null || true
    fi
    loops=()
}
trap stop_loops EXIT

logs=$(mktemp -d)
failed=()
for busy in 0 1 "$cores"; do
    stop_loops
    for ((i = 0; i < busy; i++)); do
        nice -n 19 bash -c 'while :; do :; done' &
        loops+=($!)
    done
    for ((round = 1; round <= rounds; round++)); do
        label="$preset, $busy of $cores cores busy, round $round"
        log="$logs/$busy-$round.log"
        start=$SECONDS
        if ctest --preset "$preset" -j "$cores" > "$log" 2>&1; then
            echo "$label: passed ($((SECONDS - start)) s)"
        else
            echo "$label: FAILED ($((SECONDS - start)) s)"
            # ctest lists the failed tests indented by a tab and a space; a
            # log without that list (ctest itself failed) still counts.
            tests=$(grep -E '^[[:space:]]+[0-9]+ - ' "$log" | sed 's/^[[:space:]]*//' |
                paste -sd ';' -) || tests="see $log"
            failed+=("$label: $tests")
        fi
    done
done
stop_loops

echo "== $((3 * rounds)) rounds, ${#failed[@]} failed"
for line in "${failed[@]}"; do
    echo "$line"
done
echo "logs: $logs"
[ ${#failed[@]} -eq 0 ]
