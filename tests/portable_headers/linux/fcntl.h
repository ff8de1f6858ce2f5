// SPDX-License-Identifier: GPL-2.0-or-later
// Only Linux has <linux/fcntl.h>; a portable program must not include it.
#error "<linux/fcntl.h> is Linux-only: test it under BRIKK_LINUX"
