# Package lists for scripts/setup.sh, sourced by the project's commands.
# shellcheck shell=bash
BUILD_PACKAGES=(g++ cmake make pkg-config liblzo2-dev)
# The suite, the memcheck round trip, the document checks, packaging and lint.
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev valgrind file groff-base dpkg-dev
               clang-format clang-tidy)
