#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# A round trip of both programs under valgrind's memcheck: any memory error
# fails the run, and the restored file must match the original.
#   valgrind_round_trip.sh BRIKK DEBRIKK
set -eu
brikk=$1
debrikk=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

# Text of a few megabytes, so that the areas are large enough for huge pages.
i=0
while [ $i -lt 40000 ]; do
    echo "line $i: firmware image, boot payload, game asset $((i % 97))"
    i=$((i + 1))
done > data.txt
head -c 5000 /dev/urandom > random.bin

check() {
    valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite "$@" > /dev/null
}
check "$brikk" data.txt data.lzo
check "$debrikk" data.lzo restored.txt
cmp data.txt restored.txt
# Large enough to be mapped, and to be written into the output's own pages.
cat data.txt data.txt data.txt > large.txt
check "$brikk" large.txt large.lzo
check "$debrikk" large.lzo large.out
cmp large.txt large.out
check "$brikk" random.bin random.lzo      # the incompressible ending
check "$debrikk" random.bin out.bin || [ $? -eq 5 ]
echo "memcheck: no errors on round trips of $(wc -c < data.txt) and $(wc -c < large.txt) bytes"
