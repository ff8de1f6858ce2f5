// SPDX-License-Identifier: GPL-2.0-or-later
// Only Linux has <linux/userfaultfd.h>; a portable program must not include it.
#error "<linux/userfaultfd.h> is Linux-only: test it under BRIKK_LINUX"
