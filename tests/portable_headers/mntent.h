// SPDX-License-Identifier: GPL-2.0-or-later
// Only Linux has <mntent.h>; a portable program must not include it.
#error "<mntent.h> is Linux-only: test it under BRIKK_LINUX"
