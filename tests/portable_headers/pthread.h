// SPDX-License-Identifier: GPL-2.0-or-later
// <pthread.h> as a system without Linux has it: the real header, without the
// macros only Linux defines. (Its functions stay declared: the nm -u
// check of test.sh catches a call to one.)
#pragma GCC system_header
#include_next <pthread.h>
#undef PTHREAD_MUTEX_ADAPTIVE_NP
#undef PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP
#undef PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP
