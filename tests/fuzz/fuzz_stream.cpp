// SPDX-License-Identifier: GPL-2.0-or-later
// The decoder written from the stream's description against the library:
// arbitrary bytes as a stream, in a room whose size the first two bytes
// give. Both must restore the same bytes, or refuse with the same outcome
// after writing the same bytes. Where the stream fits the room, the decoder
// restores it in place too, laid at the end of a room of exactly that
// size: the same again, or it stops because the data would reach the
// stream's unread bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include <lzo/lzo1x.h>

#include "fuzz_support.hpp"
extern "C" {
#include "stream_decoder.h"
}

using namespace brikk::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool initialised = lzo_init() == LZO_E_OK;
    require(initialised);
    if (size < 2) {
        return 0;
    }
    const std::size_t room = static_cast<std::size_t>(data[0]) | static_cast<std::size_t>(data[1])
                                                                     << 8;
    const std::uint8_t* stream = data + 2;
    const std::size_t length = size - 2;

    std::vector<std::uint8_t> by_library(room + 1);
    std::vector<std::uint8_t> by_decoder(room + 1);
    lzo_uint library_length = room;
    std::size_t decoder_length = 0;
    const int library =
        lzo1x_decompress_safe(stream, length, by_library.data(), &library_length, nullptr);
    const int decoder =
        brikk_stream_decode(stream, length, by_decoder.data(), room, &decoder_length);
    require(decoder == library);
    require(decoder_length == library_length && decoder_length <= room);
    require(std::memcmp(by_library.data(), by_decoder.data(), decoder_length) == 0);
    if (length <= room) {
        std::vector<std::uint8_t> area(room);
        if (length > 0) {
            std::memcpy(area.data() + room - length, stream, length);
        }
        std::size_t in_place_length = 0;
        const int in_place =
            brikk_stream_decode_in_place(area.data(), room, length, &in_place_length);
        require(in_place_length <= room);
        require(in_place == BRIKK_STREAM_OVERTAKEN ||
                (in_place == library && in_place_length == library_length &&
                 (in_place_length == 0 ||
                  std::memcmp(by_library.data(), area.data(), in_place_length) == 0)));
    }
    return 0;
}
