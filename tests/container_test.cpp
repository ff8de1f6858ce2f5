// SPDX-License-Identifier: GPL-2.0-or-later
// Unit tests of the container header and the payload's bound.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include <lzo/lzo1x.h>

#include "container.hpp"
#include "scratch.hpp"

namespace brikk {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ContainerHeader, PacksMagicAndLittleEndianSizes) {
    std::array<std::uint8_t, kHeaderSize> out{};
    pack_header(out, {100, 40});
    EXPECT_EQ(Bytes(out.begin(), out.end()),
              (Bytes{0x4C, 0x5A, 0x4F, 0x00, 0x64, 0, 0, 0, 0x28, 0, 0, 0}));

    pack_header(out, {0xA1B2C3D4, 0xFFFFFFFE});
    EXPECT_EQ(Bytes(out.begin(), out.end()),
              (Bytes{'L', 'Z', 'O', 0, 0xD4, 0xC3, 0xB2, 0xA1, 0xFE, 0xFF, 0xFF, 0xFF}));
}

TEST(ContainerHeader, UnpacksWhatWasPacked) {
    std::array<std::uint8_t, kHeaderSize> out{};
    pack_header(out, {0x01020304, 7});
    const auto header = check_header(out);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->uncompressed_size, 0x01020304u);
    EXPECT_EQ(header->compressed_size, 7u);
}

TEST(ContainerHeader, TakesOddSizesAsTheyStand) {
    // Zero sizes, and a payload larger than the data: only the magic is checked.
    const Bytes zero = {'L', 'Z', 'O', 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(check_header(zero));
    EXPECT_EQ(check_header(zero)->compressed_size, 0u);

    const Bytes inverted = {'L', 'Z', 'O', 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'x'};
    const auto header = check_header(inverted);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->uncompressed_size, 1u);
    EXPECT_EQ(header->compressed_size, 0xFFFFFFFFu);
}

TEST(ContainerHeader, RefusesWhatIsNotAContainer) {
    const std::vector<Bytes> refused = {
        {},
        {'L', 'Z', 'O', 0},
        {'L', 'Z', 'O', 0, 100, 0, 0, 0, 40, 0, 0},  // 11 bytes
        {'L', 'Z', 'O', 'X', 100, 0, 0, 0, 40, 0, 0, 0},
        {'L', 'Z', 'O', 1, 100, 0, 0, 0, 40, 0, 0, 0},
        {'l', 'z', 'o', 0, 100, 0, 0, 0, 40, 0, 0, 0},
        {'L', 'Z', 0, 0, 100, 0, 0, 0, 40, 0, 0, 0},
        {0x89, 'L', 'Z', 'O', 0, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0},  // an lzop file
    };
    for (const auto& bytes : refused) {
        EXPECT_FALSE(check_header(bytes)) << "accepted " << bytes.size() << " bytes";
    }
}

TEST(OutputArea, CoversTheWorstCaseWithoutOverflow) {
    EXPECT_EQ(output_room_size(0), 79u);
    EXPECT_EQ(output_room_size(100), 100u + 6u + 79u);
    EXPECT_EQ(output_room_size(0xFFFFFFFFull), 0xFFFFFFFFull + 0x0FFFFFFFull + 79u);
    EXPECT_FALSE(output_room_size(0x100000000ull));
    EXPECT_FALSE(output_room_size(UINT64_MAX));
}

TEST(RestoredSize, NoPayloadRestoresToMoreThanItsBound) {
    // The most expanding stream comes within a few bytes a zero of the
    // bound, and never passes it; the library restores it into a room of
    // exactly the bound, so a room of that size never cuts a stream short.
    ASSERT_EQ(lzo_init(), LZO_E_OK);
    for (const std::size_t zeros : {0, 1, 98, 100000}) {
        SCOPED_TRACE(zeros);
        const Bytes stream = test::most_expanding_stream(zeros);
        const std::uint64_t bound = most_restored_from(stream.size());
        Bytes out(bound);
        lzo_uint q = out.size();
        ASSERT_EQ(lzo1x_decompress_safe(stream.data(), stream.size(), out.data(), &q, nullptr),
                  LZO_E_OK);
        EXPECT_EQ(q, 255 * zeros + 289);
        EXPECT_LE(q, bound);
        EXPECT_GE(static_cast<double>(q), 0.99 * static_cast<double>(bound) - 2500.0);
        EXPECT_EQ(out.front(), 'a');
        EXPECT_EQ(out[q - 1], 'a');
    }
}

}  // namespace
}  // namespace brikk
