// SPDX-License-Identifier: GPL-2.0-or-later
// debrikk: restores the container named on the command line.
#include "debrikk.hpp"
#include "signals.hpp"

int main(int argc, char* argv[]) {
    brikk::ignore_file_size_signal();
    return brikk::exit_code(brikk::run_debrikk(brikk::command_arguments(argc, argv)));
}
