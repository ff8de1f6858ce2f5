// SPDX-License-Identifier: GPL-2.0-or-later
// Memory and file mappings, aligned to huge pages.
#include "memory.hpp"

#include "brikk_config.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

// Areas shorter than kExactAreaLimit come from malloc. On Linux those are
// the areas below the C library's own threshold for a mapping (128 KiB),
// which it serves from its heap without a system call each; under
// AddressSanitizer, those below 1 MiB, whose exact bounds the sanitizer then
// checks (a mapping's only to the page). Larger ones are page-aligned
// mappings of their own (which MADV_POPULATE_WRITE can fill), aligned to
// huge pages from huge_pages_from() on (see map_area), so that a header
// announcing gigabytes also costs no gigabytes of shadow memory.
#if defined(__SANITIZE_ADDRESS__)
#define BRIKK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIKK_ADDRESS_SANITIZER 1
#endif
#endif
namespace brikk {
namespace {

#if !BRIKK_LINUX
constexpr std::size_t kExactAreaLimit = SIZE_MAX;  // the standard allocator for every area
#elif defined(BRIKK_ADDRESS_SANITIZER)
constexpr std::size_t kExactAreaLimit = std::size_t{1} << 20;
#else
constexpr std::size_t kExactAreaLimit = std::size_t{128} << 10;
#endif

#if BRIKK_TEST_HOOKS
std::atomic<std::size_t> mapped_files{0};
#endif

[[maybe_unused]] std::size_t round_to_pages(std::size_t length) {
    return (length + page_size() - 1) / page_size() * page_size();
}

#if BRIKK_LINUX
// Maps `length` bytes (of `fd`, or anonymous memory when `fd` is -1) so that
// the mapping starts on a huge-page boundary, and asks for huge pages. The
// room reserved for the alignment goes back at once, so the mapping is
// exactly round_to_pages(length) long.
void* map_on_huge_page(std::size_t length, int protection, int flags, int fd) {
    if (length == 0 || length > SIZE_MAX - kHugePage - page_size()) {
        return MAP_FAILED;
    }
    const std::size_t reserved = round_to_pages(length) + kHugePage;
    void* room =
        mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) {
        return MAP_FAILED;
    }
    auto* start = static_cast<std::uint8_t*>(room);
    const std::size_t lead =
        (kHugePage - reinterpret_cast<std::uintptr_t>(start) % kHugePage) % kHugePage;
    void* mapping = mmap(start + lead, length, protection, flags | MAP_FIXED, fd, 0);
    if (mapping == MAP_FAILED) {
        munmap(room, reserved);
        return MAP_FAILED;
    }
    if (lead > 0) {
        munmap(start, lead);
    }
    const std::size_t tail = lead + round_to_pages(length);
    if (tail < reserved) {
        munmap(start + tail, reserved - tail);
    }
    madvise(mapping, length, MADV_HUGEPAGE);
    return mapping;
}
#endif

// Maps `length` bytes of `fd` (or anonymous memory when `fd` is -1): on a
// huge-page boundary, with huge pages asked for, when it is at least one
// huge page long; elsewhere on any page boundary, in one call.
void* map_aligned(std::size_t length, int protection, int flags, int fd) {
#if BRIKK_LINUX
    if (length >= kHugePage) {
        return map_on_huge_page(length, protection, flags, fd);
    }
#endif
    // A plain mapping (outside Linux, without the flags only Linux has).
    return length == 0 ? MAP_FAILED : mmap(nullptr, length, protection, flags, fd, 0);
}

// The size from which an area filled so is on huge pages, and from which
// its last huge page is taken whole.
[[maybe_unused]] std::size_t huge_pages_from(Fill fill) {
    return fill == Fill::whole ? kFilledHugePageFrom : kWholeHugePageFrom;
}

// The length of the mapping for an area of `size` bytes: rounded up to a
// whole last huge page where at least huge_pages_from(fill) of it is used.
[[maybe_unused]] std::size_t area_mapping_length(std::size_t size, Fill fill) {
    const std::size_t tail = size % kHugePage;
    if (tail < huge_pages_from(fill) || size > SIZE_MAX - kHugePage) {
        return size;
    }
    return size - tail + kHugePage;
}

// Anonymous memory for an area of `size` bytes; `mapped` gets the mapping's
// length. On Linux, from huge_pages_from(fill) on, on huge-page boundaries
// with huge pages asked for, the last one whole where enough of it is used.
void* map_area(std::size_t size, Fill fill, std::size_t& mapped) {
#if BRIKK_LINUX
    if (size >= huge_pages_from(fill)) {
        mapped = area_mapping_length(size, fill);
        return map_on_huge_page(mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
    }
#else
    (void)fill;
#endif
    mapped = size;
    return map_aligned(size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
}

}  // namespace

std::size_t page_size() {
    // The C library answers from what the kernel gave the process at its
    // start: no system call.
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

#if BRIKK_TEST_HOOKS
std::size_t files_mapped() { return mapped_files; }
#endif

bool FileMapping::map(int fd, std::size_t length, int protection) {
    unmap();
    void* mapping = map_aligned(length, protection, MAP_SHARED, fd);
    if (mapping == MAP_FAILED) {
        return false;
    }
    start_ = static_cast<std::uint8_t*>(mapping);
    length_ = length;
#if BRIKK_TEST_HOOKS
    ++mapped_files;
#endif
    return true;
}

bool FileMapping::map_repeated(int fd, std::size_t length) {
    unmap();
#if !BRIKK_LINUX
    (void)fd;
    (void)length;
    return false;  // a scratch room is Linux's alone
#else
    const std::size_t pages = (length + kHugePage - 1) / kHugePage;
    if (length == 0 || pages > SIZE_MAX / kHugePage - 1) {
        return false;
    }
    auto* room = static_cast<std::uint8_t*>(
        map_aligned(pages * kHugePage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1));
    if (room == MAP_FAILED) {
        return false;
    }
    start_ = room;
    length_ = pages * kHugePage;
    for (std::size_t i = 0; i < pages; ++i) {
        void* window = mmap(room + i * kHugePage, kHugePage, PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_FIXED, fd, 0);
        if (window == MAP_FAILED) {
            unmap();
            return false;
        }
        madvise(window, kHugePage, MADV_HUGEPAGE);
    }
    return true;
#endif
}

void FileMapping::unmap() {
    if (start_ != nullptr) {
        munmap(start_, length_);
    }
    start_ = nullptr;
    length_ = 0;
}

void MemoryArea::release() {
    if (from_malloc_) {
        std::free(data_);
    } else if (mapped_ > 0) {
        munmap(data_, mapped_);
    }
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
    from_malloc_ = false;
}

bool MemoryArea::allocate(std::size_t size, Fill fill) {
    static std::uint8_t empty_area[1];
    release();
    fill_ = fill;
    if (size < kExactAreaLimit) {
        data_ = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
        from_malloc_ = data_ != nullptr;
        size_ = from_malloc_ ? size : 0;
        return from_malloc_;
    }
    if (size == 0) {
        data_ = empty_area;
        return true;
    }
    std::size_t mapped = 0;
    void* mapping = map_area(size, fill, mapped);
    if (mapping == MAP_FAILED) {
        return false;
    }
    data_ = static_cast<std::uint8_t*>(mapping);
    size_ = size;
    mapped_ = mapped;
    return true;
}

bool MemoryArea::resize(std::size_t size) {
    if (size <= size_ || (mapped_ > 0 && size <= mapped_)) {
        size_ = size;  // within the mapping's whole huge pages
        return true;
    }
#if !BRIKK_LINUX
    // Every area is the standard allocator's, which grows its own blocks,
    // in place where it can.
    void* grown = std::realloc(data_, size);
    if (grown == nullptr) {
        return false;
    }
    data_ = static_cast<std::uint8_t*>(grown);
    size_ = size;
    from_malloc_ = true;
    return true;
#else
    if (mapped_ == 0 || size < kHugePage) {
        // A fresh area and one copy: an area from malloc, or one under a
        // huge page, which the fresh area puts on a huge-page boundary.
        MemoryArea larger;
        if (!larger.allocate(size, fill_)) {
            return false;
        }
        if (size_ > 0) {
            std::memcpy(larger.data_, data_, size_);
        }
        std::swap(data_, larger.data_);
        std::swap(size_, larger.size_);
        std::swap(mapped_, larger.mapped_);
        std::swap(from_malloc_, larger.from_malloc_);
        return true;
    }
    const std::size_t mapped = area_mapping_length(size, fill_);
    void* moved = mremap(data_, mapped_, mapped, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) {
        return false;
    }
    data_ = static_cast<std::uint8_t*>(moved);
    size_ = size;
    mapped_ = mapped;
    madvise(data_, mapped_, MADV_HUGEPAGE);
    return true;
#endif
}

Populated populate(const void* start, std::size_t length, Access access) {
#if !BRIKK_LINUX
    (void)start;
    (void)length;
    (void)access;
    return Populated::unsupported;
#else
    const int advice = access == Access::read ? MADV_POPULATE_READ : MADV_POPULATE_WRITE;
    if (madvise(const_cast<void*>(start), length, advice) == 0) {
        return Populated::done;
    }
    return errno == EINVAL ? Populated::unsupported : Populated::failed;
#endif
}

}  // namespace brikk
