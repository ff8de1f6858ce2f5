// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <span>

#include "console.hpp"

namespace brikk {

// Compresses the file named by args[0] into a container named args[1], or
// named after the input when args[1] is missing or empty. Prints the run's
// lines on standard output and gives the status to exit with.
Status run_brikk(std::span<const char* const> args);

}  // namespace brikk
