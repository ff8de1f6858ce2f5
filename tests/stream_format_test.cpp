// SPDX-License-Identifier: GPL-2.0-or-later
// The LZO1X stream as docs/lzo1x-stream.md describes it: every rule of the
// page, as a hand-made stream, gives what the page says with the library;
// and the decoder written from the page (docs/stream-decoder) agrees with
// the library on those streams and on streams the library writes, whole,
// cut and damaged, in rooms of every size around the data's, apart and in
// place.
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "scratch.hpp"
#include "stream_cases.h"
extern "C" {
#include "stream_decoder.h"
}

namespace brikk::test {
namespace {

struct Restored {
    int outcome = 0;
    Bytes written;

    bool operator==(const Restored&) const = default;
};

Bytes bytes_from(const char* text) {
    Bytes bytes(1 << 16);
    const unsigned long count = stream_case_bytes(text, bytes.data(), bytes.size());
    EXPECT_LE(count, bytes.size()) << text;
    bytes.resize(std::min<std::size_t>(count, bytes.size()));
    return bytes;
}

Restored with_library(const Bytes& stream, std::size_t room) {
    Bytes out(room + 1);
    lzo_uint length = room;
    const int outcome =
        lzo1x_decompress_safe(stream.data(), stream.size(), out.data(), &length, nullptr);
    out.resize(std::min<std::size_t>(length, room));
    return {outcome, out};
}

Restored with_decoder(const Bytes& stream, std::size_t room) {
    Bytes out(room + 1);
    std::size_t length = 0;
    const int outcome =
        brikk_stream_decode(stream.data(), stream.size(), out.data(), room, &length);
    EXPECT_LE(length, room);
    out.resize(std::min(length, room));
    return {outcome, out};
}

// In place: the stream laid at the end of a room of exactly `room` bytes
// (so that the sanitizers see a write past it).
Restored in_place(const Bytes& stream, std::size_t room) {
    Bytes area(room);
    std::copy(stream.begin(), stream.end(), area.end() - static_cast<long>(stream.size()));
    std::size_t length = 0;
    const int outcome = brikk_stream_decode_in_place(area.data(), room, stream.size(), &length);
    EXPECT_LE(length, room);
    area.resize(std::min(length, room));
    return {outcome, area};
}

std::string describe(const Restored& restored) {
    return "outcome " + std::to_string(restored.outcome) + ", " +
           std::to_string(restored.written.size()) + " bytes written";
}

TEST(StreamFormat, EveryRuleOfThePageIsTheLibrarysAndTheDecodersVerdict) {
    ASSERT_EQ(lzo_init(), LZO_E_OK);
    for (const stream_case& c : stream_cases) {
        SCOPED_TRACE(c.rule);
        const Bytes stream = bytes_from(c.stream);
        const Restored expected{c.outcome, bytes_from(c.written)};
        const Restored library = with_library(stream, c.room);
        EXPECT_TRUE(library == expected)
            << "the library: " << describe(library) << "; the page: " << describe(expected);
        const Restored decoder = with_decoder(stream, c.room);
        EXPECT_TRUE(decoder == expected)
            << "the decoder: " << describe(decoder) << "; the page: " << describe(expected);
    }
}

TEST(StreamFormat, TheDecoderAgreesWithTheLibraryOnStreamsTheLibraryWrites) {
    // Streams of every kind of data, whole, cut at every length and with
    // single bytes changed, restored into rooms around the data's size.
    ASSERT_EQ(lzo_init(), LZO_E_OK);
    static unsigned char work[LZO1X_1_MEM_COMPRESS];
    const std::vector<Bytes> samples = {sample_text(3000), mixed_data(5000), random_bytes(700),
                                        Bytes(4000, 'z'), sample_text(40)};
    int compared = 0;
    for (const Bytes& data : samples) {
        Bytes stream(data.size() + data.size() / 16 + 64 + 3);
        lzo_uint m = 0;
        ASSERT_EQ(lzo1x_1_compress(data.data(), data.size(), stream.data(), &m, work), LZO_E_OK);
        stream.resize(m);
        std::vector<Bytes> variants = {stream};
        for (std::size_t cut = 0; cut < stream.size(); cut += 1 + stream.size() / 97) {
            variants.emplace_back(stream.begin(), stream.begin() + static_cast<long>(cut));
        }
        for (std::size_t at = 0; at < stream.size(); at += 1 + stream.size() / 61) {
            for (const int value : {0x00, 0x01, 0x11, 0x20, 0xff}) {
                Bytes changed = stream;
                changed[at] = static_cast<std::uint8_t>(value);
                variants.push_back(changed);
            }
        }
        for (const Bytes& variant : variants) {
            for (const std::size_t room :
                 {data.size(), data.size() - 1, data.size() + 7, data.size() / 2, std::size_t{0}}) {
                const Restored library = with_library(variant, room);
                const Restored decoder = with_decoder(variant, room);
                ASSERT_TRUE(library == decoder)
                    << "the library: " << describe(library)
                    << "; the decoder: " << describe(decoder) << "; room " << room;
                if (variant.size() <= room) {
                    const Restored there = in_place(variant, room);
                    ASSERT_TRUE(there == library || there.outcome == BRIKK_STREAM_OVERTAKEN)
                        << "the library: " << describe(library) << "; in place: " << describe(there)
                        << "; room " << room;
                }
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 5000);
}

TEST(StreamFormat, InPlaceAStreamRestoresWithItsMarginAndStopsOneByteShortOfIt) {
    // The fewest bytes beyond the data's length with which the stream
    // restores in place: one byte less stops the decoder before it writes
    // over a byte it has not read; with it, or the library's bound, the
    // data is the library's. The hand-made stream writes one literal and
    // repeats it 33 times: with no margin, the match would write over its
    // end marker.
    ASSERT_EQ(lzo_init(), LZO_E_OK);
    static unsigned char work[LZO1X_1_MEM_COMPRESS];
    std::vector<Bytes> streams = {bytes_from("12 61 3f 00 00 11 00 00")};
    for (const Bytes& data : {sample_text(3000), mixed_data(5000), Bytes(4000, 'z')}) {
        Bytes stream(data.size() + data.size() / 16 + 64 + 3);
        lzo_uint m = 0;
        ASSERT_EQ(lzo1x_1_compress(data.data(), data.size(), stream.data(), &m, work), LZO_E_OK);
        stream.resize(m);
        streams.push_back(stream);
    }
    for (const Bytes& stream : streams) {
        const std::size_t n = with_library(stream, 1 << 16).written.size();
        const Restored library = with_library(stream, n);
        ASSERT_EQ(library.outcome, LZO_E_OK);
        std::size_t margin = stream.size() > n ? stream.size() - n : 0;
        while (in_place(stream, n + margin).outcome == BRIKK_STREAM_OVERTAKEN) {
            ++margin;
        }
        SCOPED_TRACE("a stream of " + std::to_string(stream.size()) + " bytes, margin " +
                     std::to_string(margin));
        EXPECT_TRUE(in_place(stream, n + margin) == library);
        EXPECT_TRUE(in_place(stream, n + n / 16 + 67) == library);
        if (margin > 0 && stream.size() <= n + margin - 1) {
            EXPECT_EQ(in_place(stream, n + margin - 1).outcome, BRIKK_STREAM_OVERTAKEN);
        }
    }
    EXPECT_EQ(in_place(streams[0], 34).outcome, BRIKK_STREAM_OVERTAKEN);
}

TEST(StreamFormat, InPlaceAStreamLongerThanItsAreaIsRefusedBeforeAnyRead) {
    // A header's compressed_size is outside input: 66 announced for an area
    // of 64 bytes (exactly 64, so that the sanitizers see a read past it).
    for (const std::size_t announced : {std::size_t{65}, std::size_t{66}, SIZE_MAX}) {
        SCOPED_TRACE(announced);
        Bytes area(64, 0);
        std::size_t length = 99;
        EXPECT_EQ(brikk_stream_decode_in_place(area.data(), area.size(), announced, &length),
                  BRIKK_STREAM_INPUT_OVERRUN);
        EXPECT_EQ(length, 0u);
    }
}

}  // namespace
}  // namespace brikk::test
