// SPDX-License-Identifier: GPL-2.0-or-later
// <sys/mman.h> as a system without Linux has it: the real header, without the
// macros only Linux defines. (Its functions stay declared: the nm -u
// check of test.sh catches a call to one.)
#pragma GCC system_header
#include_next <sys/mman.h>
#undef MAP_POPULATE
#undef MAP_HUGETLB
#undef MAP_LOCKED
#undef MAP_NORESERVE
#undef MAP_FIXED_NOREPLACE
#undef MAP_GROWSDOWN
#undef MAP_DENYWRITE
#undef MAP_EXECUTABLE
#undef MAP_SHARED_VALIDATE
#undef MAP_SYNC
#undef MAP_NONBLOCK
#undef MAP_STACK
#undef MAP_HUGE_2MB
#undef MAP_HUGE_1GB
#undef MADV_HUGEPAGE
#undef MADV_NOHUGEPAGE
#undef MADV_POPULATE_READ
#undef MADV_POPULATE_WRITE
#undef MADV_REMOVE
#undef MADV_DONTFORK
#undef MADV_DOFORK
#undef MADV_MERGEABLE
#undef MADV_UNMERGEABLE
#undef MADV_DONTDUMP
#undef MADV_DODUMP
#undef MADV_WIPEONFORK
#undef MADV_KEEPONFORK
#undef MADV_COLD
#undef MADV_PAGEOUT
#undef MADV_HWPOISON
#undef MREMAP_MAYMOVE
#undef MREMAP_FIXED
#undef MREMAP_DONTUNMAP
#undef MFD_CLOEXEC
#undef MFD_ALLOW_SEALING
#undef MFD_HUGETLB
#undef MLOCK_ONFAULT
