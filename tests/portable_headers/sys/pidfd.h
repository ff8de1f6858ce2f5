// SPDX-License-Identifier: GPL-2.0-or-later
// Only Linux has <sys/pidfd.h>; a portable program must not include it.
#error "<sys/pidfd.h> is Linux-only: test it under BRIKK_LINUX"
