# Package lists for scripts/setup.sh, sourced by the project's commands.
# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=bash
BUILD_PACKAGES=(g++ cmake make pkg-config liblzo2-dev)
# The suite, the memcheck round trip, the document checks, packaging and lint,
# and the stream decoder's proof (Frama-C's WP with the provers it names).
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev valgrind file groff-base man-db dpkg-dev e2fsprogs mount bindfs fuse-overlayfs fuse3 python3-fusepy strace
               lintian clang clang-format clang-tidy gcc-avr avr-libc simavr frama-c-base why3 z3 cvc4)
