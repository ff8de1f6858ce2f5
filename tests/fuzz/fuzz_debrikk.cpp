// debrikk's whole path with arbitrary bytes as the container: header check,
// allocations, read, restore and write, through the routine the program runs.
#include <cstdint>
#include <string>

#include "data_spans.hpp"
#include "debrikk.hpp"
#include "fuzz_support.hpp"

using namespace brikk;
using namespace brikk::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string container = scratch_path("in.lzo");
    const std::string restored = scratch_path("out.bin");
    use_mapped_paths_for_half(size);
    write_whole(container, data, size);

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
            // Failures before the write leave the output empty.
            require(output.empty());
            break;
        default:
            require(false);
    }
    // The container itself is never touched.
    require(read_whole(container) == Bytes(data, data + size));
    return 0;
}
