// SPDX-License-Identifier: GPL-2.0-or-later
// The compressor: one input file into one container.
#include "brikk.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include <lzo/lzo1x.h>

#include "container.hpp"
#include "data_spans.hpp"
#include "files.hpp"
#include "output_name.hpp"
#include "plan.hpp"
#include "steps.hpp"

namespace brikk {
namespace {

// The compressor's work memory lives as long as the process; its contents
// need no clearing before a call.
alignas(64) unsigned char work_area[LZO1X_1_MEM_COMPRESS];

// What LZO1X-1 makes of the plan's samples spread over the data, as the
// payload's share of the samples' size; nothing when the data is too small
// to sample or a sample cannot be had. `fetch` fills its buffer with the
// sample at an offset and says whether it could.
template <class Fetch>
std::optional<double> sampled_ratio(std::size_t n, Fetch fetch) {
    static unsigned char sample[kSampleSize];
    static unsigned char packed[kSampleSize + kSampleSize / 16 + 64 + 3];
    if (n < kSamples * kSampleSize) {
        return std::nullopt;
    }
    const std::size_t stride = (n - kSampleSize) / (kSamples - 1);
    lzo_uint total = 0;
    for (std::size_t i = 0; i < kSamples; ++i) {
        lzo_uint m = 0;
        if (!fetch(sample, kSampleSize, i * stride) ||
            lzo1x_1_compress(sample, kSampleSize, packed, &m, work_area) != LZO_E_OK) {
            return std::nullopt;
        }
        total += m;
    }
    return static_cast<double>(total) / static_cast<double>(kSamples * kSampleSize);
}

// Samples read from a regular input, before its data is prepared.
std::optional<double> sampled_ratio(const Input& input, std::size_t n) {
    return sampled_ratio(n, [&](unsigned char* to, std::size_t length, std::size_t offset) {
        return pread(fileno(input.file.get()), to, length, static_cast<off_t>(offset)) ==
               static_cast<ssize_t>(length);
    });
}

// Samples of data already in memory.
std::optional<double> sampled_ratio(std::span<const std::uint8_t> data) {
    return sampled_ratio(data.size(),
                         [&](unsigned char* to, std::size_t length, std::size_t offset) {
                             std::memcpy(to, data.data() + offset, length);
                             return true;
                         });
}

// Reads an input without a known size (a pipe, a FIFO, a device, a file
// such as those under /proc) to its end. Ends with:
// - 5 (input_error): more than 4 GiB - 1 bytes ("Input file too large!!!"),
//   or reading failed ("Input file error !!!");
// - 6 (out_of_memory): the stream outgrew the memory there is.
Status read_stream(const Input& input, InputBytes& source) {
    switch (source.read_stream(input, 0, std::size_t{kMaxDataSize} + 1)) {
        case StreamEnd::complete:
            return Status::ok;
        case StreamEnd::reached_most:
            return end_with(msg::kInputTooLarge, Status::input_error);
        case StreamEnd::out_of_memory:
            return end_with(msg::kOutOfMemory, Status::out_of_memory);
        case StreamEnd::read_error:
            break;
    }
    return end_with(msg::kInputError, Status::input_error);
}

// Prepares the data's bytes and the container's room as `plan` says: a
// regular file's bytes are mapped or read now, a stream's were read before
// the plan. Ends with:
// - 6 (out_of_memory): memory for the data or the room could not be had;
// - 5 (input_error): fewer bytes could be read than the file's size.
Status prepare(const Input& input, std::optional<std::size_t> size, const Plan& plan,
               InputBytes& source, OutputRoom& room) {
    if ((size && !source.prepare(input, 0, *size, plan.input)) || !room.allocate(plan)) {
        return end_with(msg::kOutOfMemory, Status::out_of_memory);
    }
    if (size && source.gather(input) != *size) {
        return end_with(msg::kInputError, Status::input_error);
    }
    return Status::ok;
}

}  // namespace

Status run_brikk(std::span<const char* const> args) {
    // Ends with 2 and the usage: not one or two names, or a name too long.
    if (args.size() != 1 && args.size() != 2) {
        return refuse_with_usage(Program::brikk, msg::kBadCommandLine, Status::bad_command_line);
    }

    FileName input_name;
    FileName output_name;
    if (!input_name.assign(args[0]) || (args.size() == 2 && !output_name.assign(args[1])) ||
        (output_name.empty() && !default_output_name(input_name, output_name))) {
        return refuse_with_usage(Program::brikk, msg::kNameTooLong, Status::bad_command_line);
    }

    // The input's status is taken from the file opened, not by its name.
    // Ends with 1: the input cannot be opened, its status cannot be had, or
    // it is a folder.
    const Input input = open_input(input_name);
    if (!input) {
        return refuse_with_usage(Program::brikk, msg::kCannotOpenInput, Status::cannot_open_input);
    }
    // A regular file is read up to the size it reports; anything else is
    // read to its end. Ends with 5: 4 GiB or more.
    const auto reported = known_size(input.status);
    if (reported && !output_room_size(*reported)) {
        return end_with(msg::kInputTooLarge, Status::input_error);
    }
    const auto size = reported ? std::optional(static_cast<std::size_t>(*reported)) : std::nullopt;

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

    // Ends with 5 or 6: a stream too large, unreadable, or larger than memory.
    const Settings settings = current_settings();
    InputBytes source;
    if (!size) {
        if (const Status read = read_stream(input, source); read != Status::ok) {
            return read;
        }
    }
    // The plan, from the data's size and, where they can change it, samples
    // of the file before it is prepared, or of the stream read.
    const std::size_t n = size ? *size : source.bytes().size();
    const std::size_t room_size = *output_room_size(n);
    std::optional<double> ratio;
    if (samples_pay_off(settings, n)) {
        ratio = size ? sampled_ratio(input, n) : sampled_ratio(source.bytes());
    }
    Plan plan =
        plan_run(gather_figures(settings, Program::brikk, size.has_value(), n, room_size, ratio));
    // Ends with 5 or 6: no memory for the data or the room, or a short read.
    OutputRoom room(output, output_name, holds_earlier);
    if (const Status prepared = prepare(input, size, plan, source, room); prepared != Status::ok) {
        return prepared;
    }

    lzo_uint m = 0;
    const auto compress = [&] {
        const int result =
            lzo1x_1_compress(source.bytes().data(), n, room.data() + kHeaderSize, &m, work_area);
        if (result == LZO_E_OK && m < n) {
            pack_header(std::span<std::uint8_t, kHeaderSize>(room.data(), kHeaderSize),
                        {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(m)});
        }
        return result;
    };
    // A container is kept only when it is smaller than the data.
    const auto shrinks = [&] { return m < n; };
    // Ends with 4, 5, 6 or 8: the output's or the input's pages, a changed
    // input, no memory for a second call, or the library's error.
    if (const Status called =
            call_library(Program::brikk, input, source, room, plan, compress, shrinks);
        called != Status::ok) {
        return called;
    }

    // Ends with 0 and the output left empty: the data does not shrink; with
    // 4 when it cannot be emptied.
    if (!shrinks()) {
        if (!room.leave_empty()) {
            say_write_failed(output_name.c_str());
            return Status::output_failed;
        }
        return end_with(msg::kIncompressible, Status::ok);
    }

    // Ends with 4: the container could not be written or closed.
    return store_result(Program::brikk, room, kHeaderSize + m, n, m);
}

}  // namespace brikk
