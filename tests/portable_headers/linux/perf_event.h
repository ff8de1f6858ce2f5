// SPDX-License-Identifier: GPL-2.0-or-later
// Only Linux has <linux/perf_event.h>; a portable program must not include it.
#error "<linux/perf_event.h> is Linux-only: test it under BRIKK_LINUX"
