// SPDX-License-Identifier: GPL-2.0-or-later
// Writes the fuzzers' seed corpora: small valid containers for debrikk,
// small compressible and incompressible data for the round trip, and for
// the stream decoder the containers' payloads and the hand-made streams of
// the stream's description, each behind the two bytes of its room.
//   make_seeds DEBRIKK_DIR ROUNDTRIP_DIR STREAM_DIR
#include <lzo/lzo1x.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "container.hpp"
#include "stream_cases.h"

namespace {

using Bytes = std::vector<unsigned char>;

bool write(const std::string& path, const Bytes& data) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(data.data(), 1, data.size(), file) == data.size();
    return std::fclose(file) == 0 && written;
}

// A container laid out as brikk lays it out: the header packed in front of
// the payload.
Bytes container(const Bytes& data) {
    static unsigned char work[LZO1X_1_MEM_COMPRESS];
    Bytes out(*brikk::output_room_size(data.size()));
    lzo_uint m = 0;
    lzo1x_1_compress(data.data(), data.size(), out.data() + brikk::kHeaderSize, &m, work);
    brikk::pack_header(std::span<std::uint8_t, brikk::kHeaderSize>(out.data(), brikk::kHeaderSize),
                       {static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(m)});
    out.resize(brikk::kHeaderSize + m);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || lzo_init() != LZO_E_OK) {
        (void)std::fputs("usage: make_seeds DEBRIKK_DIR ROUNDTRIP_DIR STREAM_DIR\n", stderr);
        return 2;
    }
    const std::string text =
        "firmware image boot payload firmware image game asset boot payload decoder stream ";
    std::vector<Bytes> samples = {
        Bytes(40, 'a'),
        Bytes(text.begin(), text.end()),
        Bytes(text.begin(), text.begin() + 19),
    };
    Bytes mixed;
    for (int i = 0; i < 600; ++i) {
        mixed.push_back(static_cast<unsigned char>(
            i % 7 == 0 ? i * 31 : text[static_cast<std::size_t>(i) % text.size()]));
    }
    samples.push_back(mixed);
    // A stream seed: the room in two bytes, little-endian, then the stream.
    const auto stream_seed = [](std::size_t room, const unsigned char* stream, std::size_t length) {
        Bytes seed = {static_cast<unsigned char>(room & 0xFF),
                      static_cast<unsigned char>((room >> 8) & 0xFF)};
        seed.insert(seed.end(), stream, stream + length);
        return seed;
    };
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Bytes packed = container(samples[i]);
        write(std::string(argv[1]) + "/container" + std::to_string(i), packed);
        write(std::string(argv[2]) + "/data" + std::to_string(i), samples[i]);
        write(std::string(argv[3]) + "/payload" + std::to_string(i),
              stream_seed(samples[i].size(), packed.data() + brikk::kHeaderSize,
                          packed.size() - brikk::kHeaderSize));
    }
    int rule = 0;
    for (const stream_case& c : stream_cases) {
        Bytes stream(1 << 16);
        const unsigned long length = stream_case_bytes(c.stream, stream.data(), stream.size());
        if (length <= stream.size() && c.room <= 0xFFFF) {
            write(std::string(argv[3]) + "/rule" + std::to_string(rule++),
                  stream_seed(c.room, stream.data(), length));
        }
    }
    write(std::string(argv[1]) + "/empty-data",
          {'L', 'Z', 'O', 0, 0, 0, 0, 0, 3, 0, 0, 0, 0x11, 0, 0});
    // A header that announces 4 GiB - 1 in front of the stream that restores
    // to the most bytes for its length: a literal and one long match.
    Bytes expanding = {'L', 'Z', 'O', 0, 0xFF, 0xFF, 0xFF, 0xFF, 40, 0, 0, 0, 18, 'a', 32};
    expanding.resize(expanding.size() + 31, 0);
    expanding.insert(expanding.end(), {255, 0, 0, 0x11, 0, 0});
    write(std::string(argv[1]) + "/expanding", expanding);
    write(std::string(argv[2]) + "/short", {'x'});
    return 0;
}
