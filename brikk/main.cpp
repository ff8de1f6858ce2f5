// SPDX-License-Identifier: GPL-2.0-or-later
// brikk: compresses the file named on the command line.
#include "brikk.hpp"
#include "signals.hpp"

int main(int argc, char* argv[]) {
    brikk::ignore_file_size_signal();
    return brikk::exit_code(brikk::run_brikk(brikk::command_arguments(argc, argv)));
}
