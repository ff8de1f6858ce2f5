// SPDX-License-Identifier: GPL-2.0-or-later
// Only Linux has <linux/aio_abi.h>; a portable program must not include it.
#error "<linux/aio_abi.h> is Linux-only: test it under BRIKK_LINUX"
