// SPDX-License-Identifier: GPL-2.0-or-later
// Only Linux has <sys/fsuid.h>; a portable program must not include it.
#error "<sys/fsuid.h> is Linux-only: test it under BRIKK_LINUX"
