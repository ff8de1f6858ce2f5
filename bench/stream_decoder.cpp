// SPDX-License-Identifier: GPL-2.0-or-later
// The stream decoder written from the stream's description against the LZO
// library's safe decoder, on the same payloads in memory: each file named on
// the command line is compressed once with LZO1X-1, then restored by both,
// round after round in alternating order, every area touched beforehand.
// Prints each one's throughput (the median round) and the decoder's share of
// the library's, the median of the rounds' ratios.
//   stream_decoder [--rounds N] FILE...
#include <lzo/lzo1x.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "stream_decoder.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty vector, the same as an empty file.
Bytes read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes a copy, so the caller's rounds keep their order. An even count gives the upper of the two
// middle values: of 4, index 2, the third smallest. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <class Decode>
double seconds(Decode decode) {
    const auto start = Clock::now();
    decode();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            // Text that is no number counts as 0 and is raised to 1, so at least one round is kept
            // and median has a value to pick. A --rounds with nothing after it is taken as a file
            // name.
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            files.emplace_back(argv[i]);
        }
    }
    if (files.empty() || lzo_init() != LZO_E_OK) {
        std::fputs("usage: stream_decoder [--rounds N] FILE...\n", stderr);
        return 2;
    }
    std::printf("| file | MB | library MB/s | decoder MB/s | decoder / library |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    for (const auto& file : files) {
        const Bytes data = read_whole(file);
        const std::size_t n = data.size();
        Bytes packed(n + n / 16 + 67);
        Bytes work(LZO1X_1_MEM_COMPRESS);
        lzo_uint m = 0;
        lzo1x_1_compress(data.data(), n, packed.data(), &m, work.data());
        // Filling with 1 writes to both buffers now, so the timed restores do not pay for the
        // first touch of their pages.
        Bytes by_library(n, 1);
        Bytes by_decoder(n, 1);
        std::vector<double> library;
        std::vector<double> decoder;
        std::vector<double> ratios;
        // Runs one pass more than asked: with 15 rounds, 16 passes, of which the first is left out
        // of the figures.
        for (int round = 0; round <= rounds; ++round) {
            double lib = 0;
            double dec = 0;
            const auto run_library = [&] {
                lib = seconds([&] {
                    // Room on entry, bytes restored on return, so it is set anew in each call.
                    lzo_uint length = n;
                    if (lzo1x_decompress_safe(packed.data(), m, by_library.data(), &length,
                                              nullptr) != LZO_E_OK ||
                        length != n) {
                        std::fputs("the library failed\n", stderr);
                        std::exit(1);
                    }
                });
            };
            const auto run_decoder = [&] {
                dec = seconds([&] {
                    std::size_t length = 0;
                    if (brikk_stream_decode(packed.data(), m, by_decoder.data(), n, &length) !=
                            BRIKK_STREAM_OK ||
                        length != n) {
                        std::fputs("the decoder failed\n", stderr);
                        std::exit(1);
                    }
                });
            };
            // Going second may profit from caches the first one warmed, since both read packed;
            // swapping the order each round spreads that over both.
            if (round % 2 == 0) {
                run_library();
                run_decoder();
            } else {
                run_decoder();
                run_library();
            }
            if (round == 0) {
                continue;  // a warm-up
            }
            library.push_back(lib);
            decoder.push_back(dec);
            // Time of the library over time of the decoder, so above 1 means the decoder is
            // faster: 2.0 ms against 1.6 ms gives 1.25.
            ratios.push_back(lib / dec);
        }
        // Compared outside the timed calls and once per file, so it sees what the last round left
        // in each buffer.
        if (by_library != data || by_decoder != data) {
            std::fputs("a restored copy differs from the data\n", stderr);
            return 1;
        }
        const double mb = static_cast<double>(n) / 1e6;
        std::printf("| %s | %.1f | %.0f | %.0f | %.2f |\n", file.c_str(), mb, mb / median(library),
                    mb / median(decoder), median(ratios));
    }
    return 0;
}
