// SPDX-License-Identifier: GPL-2.0-or-later
// Only Linux has <linux/seccomp.h>; a portable program must not include it.
#error "<linux/seccomp.h> is Linux-only: test it under BRIKK_LINUX"
