// SPDX-License-Identifier: GPL-2.0-or-later
// Only Linux has <linux/io_uring.h>; a portable program must not include it.
#error "<linux/io_uring.h> is Linux-only: test it under BRIKK_LINUX"
