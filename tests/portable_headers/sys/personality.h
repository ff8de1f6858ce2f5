// SPDX-License-Identifier: GPL-2.0-or-later
// Only Linux has <sys/personality.h>; a portable program must not include it.
#error "<sys/personality.h> is Linux-only: test it under BRIKK_LINUX"
