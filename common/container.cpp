// SPDX-License-Identifier: GPL-2.0-or-later
// The container header: packing, checking, and the compressor's worst case.
#include "container.hpp"

#include <limits>

namespace brikk {
namespace {

constexpr std::uint8_t kMagic[4] = {'L', 'Z', 'O', 0};

// Shifting instead of copying memory keeps the stored order the same on any host: 300 becomes 2C
// 01 00 00.
void put_le32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t get_le32(const std::uint8_t* in) {
    std::uint32_t value = 0;
    // Starts at the highest byte, stored last, so each shift makes room for the next lower one: 2C
    // 01 00 00 gives 300 again.
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | in[i];
    }
    return value;
}

}  // namespace

void pack_header(std::span<std::uint8_t, kHeaderSize> out, const ContainerHeader& header) {
    for (std::size_t i = 0; i < sizeof kMagic; ++i) {
        out[i] = kMagic[i];
    }
    put_le32(out.data() + 4, header.uncompressed_size);
    put_le32(out.data() + 8, header.compressed_size);
}

std::optional<ContainerHeader> check_header(std::span<const std::uint8_t> bytes) {
    // Must come first: the reads below index up to byte 11 with no bounds check of their own.
    if (bytes.size() < kHeaderSize) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < sizeof kMagic; ++i) {
        if (bytes[i] != kMagic[i]) {
            return std::nullopt;
        }
    }
    return ContainerHeader{get_le32(bytes.data() + 4), get_le32(bytes.data() + 8)};
}

std::optional<std::size_t> output_room_size(std::uint64_t n) {
    constexpr std::uint64_t kSlack = kHeaderSize + 64 + 3;
    if (n > kMaxDataSize) {
        return std::nullopt;
    }
    // The division rounds down: n = 100 gives 100 + 6 + 79 = 185, and n = 0 still gets 79.
    const std::uint64_t size = n + n / 16 + kSlack;  // no overflow: n < 2^32
    // Matters where size_t has 32 bits: the largest n gives 4563402829, which the cast would cut
    // short.
    if (size > std::numeric_limits<std::size_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(size);
}

}  // namespace brikk
