// SPDX-License-Identifier: GPL-2.0-or-later
// The floor a run of brikk or debrikk is measured against: the steps of a
// run and nothing else. One read of the whole input (or, as `floor-map`, a
// mapping of it), the one library call, one write; no check, no message, no
// guard. What it costs is what any program that does the work must pay.
//   floor c INPUT OUTPUT     compress into a container
//   floor d INPUT OUTPUT     restore a container
// Built three times: FLOOR_MAPS maps the input instead of reading it;
// FLOOR_HUGE (`floor-huge`) reads it, and restores or compresses, into
// areas on whole huge pages (2 MiB-aligned, rounded up, MADV_HUGEPAGE)
// instead of malloc's.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <lzo/lzo1x.h>

namespace {

alignas(64) unsigned char work_area[LZO1X_1_MEM_COMPRESS];

// `size` bytes of memory: malloc's, or (FLOOR_HUGE) whole huge pages.
unsigned char* area(std::size_t size) {
#if FLOOR_HUGE
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const std::size_t length = (size + kHuge - 1) / kHuge * kHuge;
    void* room =
        mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) {
        return nullptr;
    }
    auto* start = static_cast<unsigned char*>(room);
    start += (kHuge - reinterpret_cast<std::uintptr_t>(start) % kHuge) % kHuge;
    madvise(start, length, MADV_HUGEPAGE);
    return start;
#else
    return static_cast<unsigned char*>(std::malloc(size));
#endif
}

const unsigned char* input_bytes(int fd, std::size_t size) {
#if FLOOR_MAPS
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<unsigned char*>(mapped);
#else
    unsigned char* bytes = area(size);
    return bytes != nullptr && read(fd, bytes, size) == static_cast<ssize_t>(size) ? bytes
                                                                                   : nullptr;
#endif
}

std::uint32_t little_endian(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void put_little_endian(unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || lzo_init() != LZO_E_OK) {
        return 2;
    }
    const int in = open(argv[2], O_RDONLY);
    struct stat status {};
    if (in < 0 || fstat(in, &status) != 0 || status.st_size == 0) {
        return 1;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    const unsigned char* data = input_bytes(in, size);
    if (data == nullptr) {
        return 1;
    }
    unsigned char* out = nullptr;
    lzo_uint length = 0;
    if (argv[1][0] == 'c') {
        out = area(12 + size + size / 16 + 64 + 3);
        lzo_uint m = 0;
        if (out == nullptr || lzo1x_1_compress(data, size, out + 12, &m, work_area) != LZO_E_OK) {
            return 8;
        }
        std::memcpy(out, "LZO", 4);
        put_little_endian(out + 4, static_cast<std::uint32_t>(size));
        put_little_endian(out + 8, static_cast<std::uint32_t>(m));
        length = 12 + m;
    } else {
        if (size < 12) {
            return 5;
        }
        length = little_endian(data + 4);
        out = area(length);
        if (out == nullptr ||
            lzo1x_decompress_safe(data + 12, size - 12, out, &length, nullptr) != LZO_E_OK) {
            return 8;
        }
    }
    const int to = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (to < 0 || write(to, out, length) != static_cast<ssize_t>(length) || close(to) != 0) {
        return 4;
    }
    return 0;
}
