// SPDX-License-Identifier: GPL-2.0-or-later
// <signal.h> as a system without Linux has it: the real header, without the
// macros only Linux defines. (Its functions stay declared: the nm -u
// check of test.sh catches a call to one.)
#pragma GCC system_header
#include_next <signal.h>
#undef SIGSTKFLT
#undef SIGPWR
#undef SIGUNUSED
#undef SIGRTMIN
#undef SIGRTMAX
#undef SA_RESTORER
#undef SA_INTERRUPT
#undef SI_TKILL
#undef SI_SIGIO
#undef BUS_MCEERR_AR
#undef BUS_MCEERR_AO
