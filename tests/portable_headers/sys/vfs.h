// SPDX-License-Identifier: GPL-2.0-or-later
// Only Linux has <sys/vfs.h>; a portable program must not include it.
#error "<sys/vfs.h> is Linux-only: test it under BRIKK_LINUX"
