// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <span>

#include "console.hpp"

namespace brikk {

// Restores the container named by args[0] into the file named by args[1].
// Prints the run's lines on standard output and gives the status to exit with.
Status run_debrikk(std::span<const char* const> args);

}  // namespace brikk
