// SPDX-License-Identifier: GPL-2.0-or-later
// The floor for the programs: one LZO1X-1 compress call and one safe
// decompress call on a whole file that is already in memory, with every area
// already touched. Files are named on the command line after the benchmark
// library's own flags.
#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One file's buffers, used by both of its benchmarks. The vectors are sized in main before the
// runs and not resized afterwards, so no allocation of theirs falls inside a timed loop.
struct Sample {
    Bytes data;
    Bytes packed;
    lzo_uint packed_length = 0;
    Bytes restored;
    std::vector<unsigned char> work = std::vector<unsigned char>(LZO1X_1_MEM_COMPRESS);
};

void compress(benchmark::State& state, Sample* sample) {
    for (auto _ : state) {
        lzo_uint length = 0;
        lzo1x_1_compress(sample->data.data(), sample->data.size(), sample->packed.data(), &length,
                         sample->work.data());
        benchmark::DoNotOptimize(length);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample->data.size()));
}

void decompress(benchmark::State& state, Sample* sample) {
    for (auto _ : state) {
        // The library reads this as the room available and overwrites it with the bytes restored,
        // so it has to be set again for every call.
        lzo_uint length = sample->restored.size();
        const int result = lzo1x_decompress_safe(sample->packed.data(), sample->packed_length,
                                                 sample->restored.data(), &length, nullptr);
        if (result != LZO_E_OK) {
            state.SkipWithError("decompression failed");
        }
        benchmark::DoNotOptimize(length);
    }
    // Counted in restored bytes, not packed ones, so that the rate compares directly with that of
    // compress.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample->data.size()));
}

}  // namespace

int main(int argc, char** argv) {
    // Takes the flags it recognises out of argv, so the loop below can treat what is left as file
    // names.
    benchmark::Initialize(&argc, argv);
    if (lzo_init() != LZO_E_OK) {
        std::fputs("lzo_init failed\n", stderr);
        return 1;
    }
    std::vector<Sample*> samples;
    for (int i = 1; i < argc; ++i) {
        auto* sample = new Sample;
        sample->data = read_whole(argv[i]);
        const std::size_t n = sample->data.size();
        // Room for data that grows when compressed: 1,000,000 bytes get 1,000,000 + 62,500 + 67 =
        // 1,062,567.
        sample->packed.resize(n + n / 16 + 67);
        sample->restored.resize(n);
        // This untimed call gives the decompress benchmark its stream and length, and writes to
        // packed and work before any timing starts.
        lzo1x_1_compress(sample->data.data(), n, sample->packed.data(), &sample->packed_length,
                         sample->work.data());
        samples.push_back(sample);
        benchmark::RegisterBenchmark(("compress/" + std::string(argv[i])).c_str(), compress, sample)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
        benchmark::RegisterBenchmark(("decompress/" + std::string(argv[i])).c_str(), decompress,
                                     sample)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The registered benchmarks hold these raw pointers, so the samples can go only once the runs
    // are over.
    for (auto* sample : samples) {
        delete sample;
    }
    return 0;
}
