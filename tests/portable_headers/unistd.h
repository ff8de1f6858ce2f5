// SPDX-License-Identifier: GPL-2.0-or-later
// <unistd.h> as a system without Linux has it: the real header, without the
// macros only Linux defines. (Its functions stay declared: the nm -u
// check of test.sh catches a call to one.)
#pragma GCC system_header
#include_next <unistd.h>
#undef _SC_LEVEL1_DCACHE_LINESIZE
#undef _SC_LEVEL1_DCACHE_SIZE
#undef _SC_LEVEL2_CACHE_SIZE
#undef _SC_AVPHYS_PAGES
