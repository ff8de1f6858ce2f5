// SPDX-License-Identifier: GPL-2.0-or-later
// <errno.h> as a system without Linux has it: the real header, without the
// macros only Linux defines. (Its functions stay declared: the nm -u
// check of test.sh catches a call to one.)
#pragma GCC system_header
#include_next <errno.h>
#undef ENODATA
#undef ENOTSUPP
#undef EBADFD
#undef ECHRNG
#undef ENOKEY
#undef EKEYEXPIRED
#undef ERFKILL
#undef EHWPOISON
