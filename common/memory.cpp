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
// huge pages from one huge page on, so that a header announcing gigabytes
// also costs no gigabytes of shadow memory.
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

// Maps `length` bytes (of `fd`, or anonymous memory when `fd` is -1) so that
// the mapping starts on a huge-page boundary, and asks for huge pages when it
// is at least one huge page long. The room reserved for the alignment goes
// back at once, so the mapping is exactly round_to_pages(length) long.
void* map_aligned(std::size_t length, int protection, int flags, int fd) {
#if !BRIKK_LINUX
    // A plain mapping, without the flags only Linux has.
    return length == 0 ? MAP_FAILED : mmap(nullptr, length, protection, flags, fd, 0);
#else
    const std::size_t slack = length >= kHugePage ? kHugePage : 0;
    if (length == 0 || length > SIZE_MAX - slack - page_size()) {
        return MAP_FAILED;
    }
    if (slack == 0) {
        // Shorter than a huge page: any page boundary serves, one call.
        return mmap(nullptr, length, protection, flags, fd, 0);
    }
    const std::size_t reserved = round_to_pages(length) + slack;
    void* room =
        mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) {
        return MAP_FAILED;
    }
    auto* start = static_cast<std::uint8_t*>(room);
    const std::size_t lead =
        slack == 0 ? 0
                   : (kHugePage - reinterpret_cast<std::uintptr_t>(start) % kHugePage) % kHugePage;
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
    if (slack > 0) {
        madvise(mapping, length, MADV_HUGEPAGE);
    }
    return mapping;
#endif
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

bool MemoryArea::allocate(std::size_t size) {
    static std::uint8_t empty_area[1];
    release();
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
    void* mapping = map_aligned(size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
    if (mapping == MAP_FAILED) {
        return false;
    }
    data_ = static_cast<std::uint8_t*>(mapping);
    size_ = size;
    mapped_ = size;
    return true;
}

bool MemoryArea::resize(std::size_t size) {
    if (size <= size_) {
        size_ = size;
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
        // A fresh area and one copy: small areas, and malloc'd ones under
        // the sanitizer.
        MemoryArea larger;
        if (!larger.allocate(size)) {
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
    void* moved = mremap(data_, mapped_, size, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) {
        return false;
    }
    data_ = static_cast<std::uint8_t*>(moved);
    size_ = size;
    mapped_ = size;
    madvise(data_, size_, MADV_HUGEPAGE);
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
