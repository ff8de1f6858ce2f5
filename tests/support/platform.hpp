// SPDX-License-Identifier: GPL-2.0-or-later
// Which build the suite runs on: with Linux's own mechanisms (mapped files,
// the output reserved in place, the helper thread, change notification, the
// checks through a stacked file system, the C library's reserved signals),
// or the portable build without them. A test of such a mechanism skips in
// the portable build and says so.
#pragma once

#include <gtest/gtest.h>

#include "brikk_config.hpp"

namespace brikk::test {
inline constexpr bool kLinuxBuild = BRIKK_LINUX != 0;
}  // namespace brikk::test

#define SKIP_IN_PORTABLE_BUILD(mechanism)                                         \
    if (!::brikk::test::kLinuxBuild) {                                            \
        GTEST_SKIP() << "Linux only, not in the portable build: " << (mechanism); \
    }
