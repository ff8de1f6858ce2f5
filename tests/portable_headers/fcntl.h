// SPDX-License-Identifier: GPL-2.0-or-later
// <fcntl.h> as a system without Linux has it: the real header, without the
// macros only Linux defines. (Its functions stay declared: the nm -u
// check of test.sh catches a call to one.)
#pragma GCC system_header
#include_next <fcntl.h>
#undef O_PATH
#undef O_TMPFILE
#undef O_NOATIME
#undef O_LARGEFILE
#undef O_DIRECT
#undef O_ASYNC
#undef F_SETPIPE_SZ
#undef F_GETPIPE_SZ
#undef F_SETLEASE
#undef F_GETLEASE
#undef F_NOTIFY
#undef F_OFD_GETLK
#undef F_OFD_SETLK
#undef F_OFD_SETLKW
#undef F_ADD_SEALS
#undef F_GET_SEALS
#undef F_SEAL_SEAL
#undef F_SEAL_SHRINK
#undef F_SEAL_GROW
#undef F_SEAL_WRITE
#undef FALLOC_FL_KEEP_SIZE
#undef FALLOC_FL_PUNCH_HOLE
#undef FALLOC_FL_ZERO_RANGE
#undef FALLOC_FL_COLLAPSE_RANGE
#undef FALLOC_FL_INSERT_RANGE
#undef AT_EMPTY_PATH
#undef AT_NO_AUTOMOUNT
#undef AT_RECURSIVE
#undef SPLICE_F_MOVE
#undef SPLICE_F_NONBLOCK
#undef SPLICE_F_MORE
#undef SYNC_FILE_RANGE_WAIT_BEFORE
#undef SYNC_FILE_RANGE_WRITE
#undef SYNC_FILE_RANGE_WAIT_AFTER
#undef RWF_NOWAIT
#undef RWF_HIPRI
