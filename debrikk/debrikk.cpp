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
    Descriptor output;
    bool holds_earlier = false;
    if (const Status opened = open_output_for(input, output_name, output, holds_earlier);
        opened != Status::ok) {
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

    // The payload: a regular file's is mapped or read as the plan says,
    // into memory of the size the header announces (the bytes there are of
    // it are what the file holds); a stream's is read now, into memory that
    // grows as its bytes arrive, so that a few bytes that announce gigabytes
    // cost a few bytes.
    const auto size = known_size(input.status);
    InputBytes source;
    std::uint64_t payload = header->compressed_size;
    if (size) {
        payload = std::min(payload, *size - std::min<std::uint64_t>(*size, kHeaderSize));
    } else {
        // Ends with 6: no memory for the payload.
        if (source.read_stream(input, kHeaderSize, header->compressed_size) ==
            StreamEnd::out_of_memory) {
            return end_with(msg::kOutOfMemory, Status::out_of_memory);
        }
        payload = source.bytes().size();
    }

    const std::size_t capacity = restored_room(*header, payload);
    Figures figures =
        gather_figures(current_settings(), Program::debrikk, size.has_value(), payload, capacity);
    figures.room_is_bound = capacity < header->uncompressed_size;
    Plan plan = plan_run(figures);
    // Ends with 6: no memory for the payload.
    if (size && !source.prepare(input, kHeaderSize, header->compressed_size, plan.input)) {
        return end_with(msg::kOutOfMemory, Status::out_of_memory);
    }
    // Ends with 5: no payload byte could be read.
    const lzo_uint k = size ? source.gather(input) : source.bytes().size();
    if (k == 0) {
        return end_with(msg::kInputError, Status::input_error);
    }
    // Ends with 6: no memory for the restored data.
    OutputRoom room(output, output_name, holds_earlier);
    if (!room.allocate(plan)) {
        return end_with(msg::kOutOfMemory, Status::out_of_memory);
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
