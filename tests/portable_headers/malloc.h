// SPDX-License-Identifier: GPL-2.0-or-later
// Only Linux has <malloc.h>; a portable program must not include it.
#error "<malloc.h> is Linux-only: test it under BRIKK_LINUX"
