// SPDX-License-Identifier: GPL-2.0-or-later
// debrikk's whole path with arbitrary bytes as the container: header check,
// allocations, read, restore and write, through the routine the program runs.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <lzo/lzo1x.h>

#include "container.hpp"
#include "debrikk.hpp"
#include "fuzz_support.hpp"

using namespace brikk;
using namespace brikk::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string container = scratch_path("in.lzo");
    const std::string restored = scratch_path("out.bin");
    use_mapped_paths_for_half(size);
    write_whole(container, data, size);
    // What an earlier run left as the output (nothing before the first).
    const bool existed = access(restored.c_str(), F_OK) == 0;
    const Bytes before = existed ? read_whole(restored) : Bytes{};

    const char* const args[] = {container.c_str(), restored.c_str()};
    const Status status = run_debrikk(args);

    const Bytes output = read_whole(restored);
    switch (status) {
        case Status::ok: {
            // Never more than the header announced.
            require(size >= 12);
            const std::uint32_t announced = static_cast<std::uint32_t>(data[4]) |
                                            static_cast<std::uint32_t>(data[5]) << 8 |
                                            static_cast<std::uint32_t>(data[6]) << 16 |
                                            static_cast<std::uint32_t>(data[7]) << 24;
            require(output.size() <= announced);
            break;
        }
        case Status::input_error:
        case Status::out_of_memory:
        case Status::library_error:
            // Failures before the result leave the output as it was, or
            // empty where it became the room (written in place).
            require(output.empty() || output == before);
            break;
        case Status::cannot_open_output:
            // An earlier run's output with the container's very bytes cannot
            // be told from the container: refused, and left as it was.
            require(existed && size > 0 && before == Bytes(data, data + size) && output == before);
            break;
        default:
            require(false);
    }
    // The container itself is never touched.
    require(read_whole(container) == Bytes(data, data + size));

    // No payload restores to more than its bound, nor asks the library for
    // more room: debrikk's room of the bound never cuts a stream short.
    if (size > 12) {
        const std::size_t k = size - 12;
        std::vector<std::uint8_t> room(most_restored_from(k));
        lzo_uint q = room.size();
        const int result = lzo1x_decompress_safe(data + 12, k, room.data(), &q, nullptr);
        require(result != LZO_E_OUTPUT_OVERRUN && q <= room.size());
    }
    return 0;
}
