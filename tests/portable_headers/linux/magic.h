// SPDX-License-Identifier: GPL-2.0-or-later
// Only Linux has <linux/magic.h>; a portable program must not include it.
#error "<linux/magic.h> is Linux-only: test it under BRIKK_LINUX"
