// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "files.hpp"

namespace brikk {

// The container name used when none is given: the input name with its file
// name cut at its first '.' (dots that begin the file name do not count) and
// ".lzo" added; the folder part is kept. False when the result would be too
// long for a file name.
bool default_output_name(const FileName& input, FileName& output);

}  // namespace brikk
