// SPDX-License-Identifier: GPL-2.0-or-later
// Memory and file mappings: the one place that calls mmap, mremap and
// madvise. Large mappings start on a huge-page boundary and ask for huge
// pages, so that the first touch of the data costs one fault for each 2 MiB
// instead of one for each 4 KiB page.
//
// Contract: every mapping made here is owned by one object and unmapped when
// that object goes; nothing here handles a fault on a mapped page (the fault
// guard does that for the spans it is given).
#pragma once

#include <sys/types.h>

#include "brikk_config.hpp"

#include <cstddef>
#include <cstdint>

namespace brikk {

// The size of a huge page, which large areas and mappings are aligned to.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// How much of an area a run fills: all of it (debrikk's output), or a part
// that cannot be known (brikk's room, most of which the call never writes).
enum class Fill { whole, part };

// On Linux, an area of at least this size is on huge-page boundaries, and its
// last huge page is taken whole where at least this much of it is used:
// where the kernel gives huge pages, filling it then costs one fault (the
// zeroing of 2 MiB, about 0.2 ms here) instead of one for each 4 KiB page
// (2 to 10 us each), and the memory held and first touched for it is at most
// four times what the area uses. Smaller areas fill 4 KiB at a time.
// Measured (docs/developers.md's row "memory areas on huge-page
// boundaries"): from a quarter of a huge page on, against from three
// eighths, 512 KiB took 0.72 to 0.88 of the time back to back and pinned and
// 0.77 to 0.93 cold; from an eighth on, against a quarter, 256 and 384 KiB
// took 0.76 to 0.94 back to back but brikk up to 2.2 times as long cold,
// where the host backs memory first touched (a whole huge page for a few
// used KiB).
inline constexpr std::size_t kWholeHugePageFrom = kHugePage / 4;

// The same for an area the run fills whole, where every page taken is used
// (the memory held for its last huge page at most eight times what it uses;
// the cold loss above was brikk's, whose room is mostly never touched): from
// an eighth of a huge page on instead of a quarter, debrikk on 256 and
// 384 KiB took 0.77 to 0.83 of the time back to back and pinned, 0.83 and
// 0.96 cold (the same row).
inline constexpr std::size_t kFilledHugePageFrom = kHugePage / 8;

// The size of a page of memory.
std::size_t page_size();

// How pages are to be brought in: for reading, or for writing.
enum class Access { read, write };

// How bringing pages in went.
enum class Populated {
    done,
    unsupported,  // a kernel before 5.14, which has no MADV_POPULATE_*
    failed,       // a page could not be had (a file that shrank, an I/O error)
};

// Asks the kernel to map every page of [start, start + length), which must
// start on a page boundary, in one call.
Populated populate(const void* start, std::size_t length, Access access);

#if BRIKK_TEST_HOOKS
// Tests: how many times this process has mapped a file with
// FileMapping::map(), by which they tell the mapped paths from the read ones.
std::size_t files_mapped();
#endif

// `length` bytes of a file from its start, mapped shared.
class FileMapping {
public:
    FileMapping() = default;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    ~FileMapping() { unmap(); }

    // Maps `length` bytes of `fd` with `protection` (PROT_READ, or also
    // PROT_WRITE); false when it cannot be mapped.
    [[nodiscard]] bool map(int fd, std::size_t length, int protection);

    // Maps the first huge page of `fd` for reading and writing over and over,
    // back to back, until `length` bytes are covered: every byte written at
    // one offset is written at the same offset of every other huge page.
    // For a call whose output is not kept, only counted.
    [[nodiscard]] bool map_repeated(int fd, std::size_t length);
    void unmap();

    [[nodiscard]] bool mapped() const { return start_ != nullptr; }
    [[nodiscard]] std::uint8_t* data() const { return start_; }
    [[nodiscard]] std::size_t size() const { return length_; }

private:
    std::uint8_t* start_ = nullptr;
    std::size_t length_ = 0;
};

// An area of private memory for a whole file. Small areas (under 128 KiB)
// come from malloc; larger ones are mappings, from kWholeHugePageFrom on
// (kFilledHugePageFrom for an area the run fills whole) on huge-page
// boundaries with their last huge page whole where at least that much of
// it is used, which the kernel backs with huge pages where it has them
// (transparent huge pages not off, memory not too fragmented), so that
// filling them costs few page faults; where it has none, they fill as any
// memory does.
class MemoryArea {
public:
    MemoryArea() = default;
    MemoryArea(const MemoryArea&) = delete;
    MemoryArea& operator=(const MemoryArea&) = delete;
    ~MemoryArea() { release(); }

    // False when the memory cannot be had. A request for zero bytes succeeds.
    // An area the run fills whole is on huge pages from a smaller size on.
    [[nodiscard]] bool allocate(std::size_t size, Fill fill = Fill::part);

    // Makes the area `size` bytes long, keeping its contents: within its
    // mapping, or a mapping of a huge page or more grown in place or moved
    // without a copy (mremap); a smaller area is copied into a new one.
    // False, leaving the area as it was, when the memory cannot be had.
    [[nodiscard]] bool resize(std::size_t size);

    [[nodiscard]] std::uint8_t* data() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }

private:
    void release();

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;  // length of the mapping at data_, 0 when from malloc
    bool from_malloc_ = false;
    Fill fill_ = Fill::part;  // what the area was allocated for, kept as it grows
};

}  // namespace brikk
