// SPDX-License-Identifier: GPL-2.0-or-later
// <sched.h> as a system without Linux has it: the real header, without the
// macros only Linux defines. (Its functions stay declared: the nm -u
// check of test.sh catches a call to one.)
#pragma GCC system_header
#include_next <sched.h>
#undef CPU_COUNT
#undef CPU_SET
#undef CPU_CLR
#undef CPU_ZERO
#undef CPU_ISSET
#undef CPU_SETSIZE
#undef CPU_ALLOC
#undef CPU_FREE
#undef CPU_ALLOC_SIZE
#undef CPU_AND
#undef CPU_OR
#undef CPU_XOR
#undef CPU_EQUAL
#undef CPU_SET_S
#undef CPU_ZERO_S
#undef CPU_COUNT_S
#undef CPU_ISSET_S
#undef CLONE_VM
#undef CLONE_FS
#undef CLONE_FILES
#undef CLONE_SIGHAND
#undef CLONE_THREAD
#undef CLONE_NEWNS
#undef CLONE_NEWPID
#undef CLONE_NEWUSER
#undef CLONE_NEWNET
#undef SCHED_BATCH
#undef SCHED_IDLE
#undef SCHED_RESET_ON_FORK
