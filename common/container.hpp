// SPDX-License-Identifier: GPL-2.0-or-later
// The container format: a 12-byte header followed by one LZO1X block.
//
//   offset 0  magic              'L' 'Z' 'O' 0x00
//   offset 4  uncompressed_size  unsigned 32-bit, little-endian
//   offset 8  compressed_size    unsigned 32-bit, little-endian
//   offset 12 payload            compressed_size bytes of LZO1X stream
//
// The data's length is `n` and the payload's `m` where brikk makes them, and
// the payload read is `k` and the data restored `q` in debrikk.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace brikk {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint32_t kMaxDataSize = UINT32_MAX;

struct ContainerHeader {
    std::uint32_t uncompressed_size = 0;
    std::uint32_t compressed_size = 0;
};

// Fills the first kHeaderSize bytes of `out` with the magic and the two sizes.
void pack_header(std::span<std::uint8_t, kHeaderSize> out, const ContainerHeader& header);

// Gives the two sizes when `bytes` begins a container, nothing otherwise.
// Only the magic is checked; the sizes are taken as they stand.
std::optional<ContainerHeader> check_header(std::span<const std::uint8_t> bytes);

// Size of the compressor's output room for `n` bytes of data: the header and
// room for LZO1X-1's worst case (n + n/16 + 64 + 3). Nothing when the data
// cannot be described by a header or the size does not fit in size_t.
std::optional<std::size_t> output_room_size(std::uint64_t n);

// The most bytes that `k` bytes of an LZO1X stream can restore to. No
// instruction gives more than 255 bytes for each byte it takes: a match's
// length grows by 255 for each zero byte of its length field, and every
// other instruction gives less. A header that announces more can never be
// filled by its payload.
constexpr std::uint64_t most_restored_from(std::uint64_t k) { return k * 255; }

// The room the restored data of a container gets, from its header and the
// `payload` bytes there are of its stream (those a file holds, or those a
// stream gave): what the header announces, but never more than that payload
// can restore to, so that a small container that announces gigabytes gets
// a small room.
constexpr std::size_t restored_room(const ContainerHeader& header, std::uint64_t payload) {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(header.uncompressed_size, most_restored_from(payload)));
}

}  // namespace brikk
