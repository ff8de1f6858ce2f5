// SPDX-License-Identifier: GPL-2.0-or-later
// brikk then debrikk on arbitrary data: the data comes back byte for byte, or
// brikk declines it as incompressible and leaves an empty output.
#include <cstdint>
#include <cstdio>
#include <string>

#include "brikk.hpp"
#include "debrikk.hpp"
#include "fuzz_support.hpp"

using namespace brikk;
using namespace brikk::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string original = scratch_path("data.bin");
    const std::string container = scratch_path("data.lzo");
    const std::string restored = scratch_path("restored.bin");
    use_mapped_paths_for_half(size);
    write_whole(original, data, size);
    // Fresh outputs: an earlier run's output holding this run's input bytes
    // would be refused, rightly, as one that cannot be told from the input.
    (void)std::remove(container.c_str());
    (void)std::remove(restored.c_str());

    const char* const pack_args[] = {original.c_str(), container.c_str()};
    require(run_brikk(pack_args) == Status::ok);
    const Bytes packed = read_whole(container);
    if (packed.empty()) {
        return 0;  // incompressible: nothing stored
    }
    require(packed.size() > 12 && packed.size() - 12 < size);

    const char* const unpack_args[] = {container.c_str(), restored.c_str()};
    require(run_debrikk(unpack_args) == Status::ok);
    require(read_whole(restored) == Bytes(data, data + size));
    return 0;
}
