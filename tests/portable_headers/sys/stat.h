// SPDX-License-Identifier: GPL-2.0-or-later
// <sys/stat.h> as a system without Linux has it: the real header, without the
// macros only Linux defines. (Its functions stay declared: the nm -u
// check of test.sh catches a call to one.)
#pragma GCC system_header
#include_next <sys/stat.h>
#undef STATX_TYPE
#undef STATX_MODE
#undef STATX_NLINK
#undef STATX_INO
#undef STATX_SIZE
#undef STATX_MTIME
#undef STATX_CTIME
#undef STATX_BASIC_STATS
#undef STATX_ALL
#undef STATX_BTIME
#undef STATX_MNT_ID
#undef AT_STATX_SYNC_AS_STAT
#undef AT_STATX_FORCE_SYNC
#undef AT_STATX_DONT_SYNC
