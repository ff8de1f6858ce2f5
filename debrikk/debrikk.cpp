// SPDX-License-Identifier: GPL-2.0-or-later
// The decompressor: one container back into the file it was made from.
#include "debrikk.hpp"

#include <algorithm>
#include <cstdint>

#include <lzo/lzo1x.h>

#include "container.hpp"
#include "data_spans.hpp"
#include "files.hpp"
#include "plan.hpp"
#include "steps.hpp"

namespace brikk {

Status run_debrikk(std::span<const char* const> args) {
    // Ends with 2 and the usage: not two names, or a name too long.
    if (args.size() != 2) {
        return refuse_with_usage(Program::debrikk, msg::kBadCommandLine, Status::bad_command_line);
    }

    FileName input_name;
    FileName output_name;
    if (!input_name.assign(args[0]) || !output_name.assign(args[1])) {
        return refuse_with_usage(Program::debrikk, msg::kNameTooLong, Status::bad_command_line);
    }

    // Ends with 1: the input cannot be opened, its status cannot be had, or
    // it is a folder.
    const Input input = open_input(input_name);
    if (!input) {
        return refuse_with_usage(Program::debrikk, msg::kCannotOpenInput,
                                 Status::cannot_open_input);
    }

    // Ends with 3: the output is the input or standard output, or cannot be opened.
    File output;
    if (const Status opened = open_output_for(input, output_name, output); opened != Status::ok) {
        return opened;
    }
    // Ends with 7: the library failed to initialise.
    if (const Status initialised = initialise_library(); initialised != Status::ok) {
        return initialised;
    }

    // Ends with 5: no valid header.
    std::uint8_t header_bytes[kHeaderSize];
    const std::size_t header_length = std::fread(header_bytes, 1, kHeaderSize, input.file.get());
    const auto header = check_header({header_bytes, header_length});
    if (!header) {
        return end_with(msg::kInputError, Status::input_error);
    }

    // The room the restored data gets: what the header announces, but never
    // more than the payload the container holds can restore to, so that a
    // small file that announces gigabytes gets a small output room. (The
    // payload's own room is what the header announces for it, up to what
    // the file holds where its size is known.)
    std::uint64_t payload_held = header->compressed_size;
    if (const auto size = known_size(input.status)) {
        payload_held = std::min(payload_held, *size - std::min<std::uint64_t>(*size, kHeaderSize));
    }
    const auto capacity = static_cast<std::size_t>(
        std::min<std::uint64_t>(header->uncompressed_size, most_restored_from(payload_held)));

    Plan plan = plan_run(gather_figures(current_settings(), Program::debrikk, input.status.regular,
                                        payload_held, capacity));
    // Ends with 6: no memory for the payload or the restored data.
    InputBytes source;
    OutputRoom room(output, output_name);
    if (!source.prepare(input, kHeaderSize, header->compressed_size, plan.input) ||
        !room.allocate(plan)) {
        return end_with(msg::kOutOfMemory, Status::out_of_memory);
    }

    // Ends with 5: no payload byte could be read.
    const lzo_uint k = source.gather(input);
    if (k == 0) {
        return end_with(msg::kInputError, Status::input_error);
    }

    lzo_uint q = 0;
    const auto decompress = [&] {
        q = room.size();
        return lzo1x_decompress_safe(source.bytes().data(), k, room.data(), &q, nullptr);
    };
    // Ends with 4, 5, 6 or 8: the output's or the input's pages, a changed
    // container, no memory for a second call, or the library's error.
    if (const Status called = call_library(Program::debrikk, input, source, room, plan, decompress,
                                           [] { return true; });
        called != Status::ok) {
        return called;
    }

    // Ends with 4: the restored data could not be written or closed.
    return store_result(Program::debrikk, room, q, k, q);
}

}  // namespace brikk
