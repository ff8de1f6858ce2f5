# Package lists for scripts/setup.sh, sourced by the project's commands.
# shellcheck shell=bash
BUILD_PACKAGES=(g++ cmake make pkg-config liblzo2-dev)
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev valgrind)
