// SPDX-License-Identifier: GPL-2.0-or-later
// Only Linux has <linux/futex.h>; a portable program must not include it.
#error "<linux/futex.h> is Linux-only: test it under BRIKK_LINUX"
