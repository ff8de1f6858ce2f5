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

// What LZO1X-1 makes of a few samples spread over the data, as the payload's
// share of the samples' size; nothing when the data is too small to sample
// or a sample cannot be had. `fetch` fills its buffer with the sample at an
// offset and says whether it could.
template <class Fetch>
std::optional<double> sampled_ratio(std::size_t n, Fetch fetch) {
    constexpr std::size_t kSamples = 8;
    constexpr std::size_t kSampleSize = std::size_t{16} << 10;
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

// A regular file with a size: its plan is made once it is opened, with
// samples where they can change it; its bytes are then mapped or read.
Status prepare_file(const Input& input, std::size_t n, InputBytes& source, OutputRoom& room,
                    Plan& plan) {
    const std::size_t room_size = *output_room_size(n);
    const auto ratio = samples_pay_off(n) ? sampled_ratio(input, n) : std::nullopt;
    plan = plan_run(gather_figures(Program::brikk, true, n, room_size, ratio));
    if (!source.prepare(input, 0, n, plan.input) || !room.allocate(room_size, plan.output)) {
        return end_with(msg::kOutOfMemory, Status::out_of_memory);
    }
    if (source.read(input) != n) {
        return end_with(msg::kInputError, Status::input_error);
    }
    return Status::ok;
}

// Anything else (a pipe, a FIFO, a device, a file under /proc) is read to
// its end before its plan is made.
Status read_stream(const Input& input, InputBytes& source, OutputRoom& room, Plan& plan) {
    switch (source.read_to_end(input, kMaxDataSize)) {
        case StreamEnd::complete:
            break;
        case StreamEnd::too_large:
            return end_with(msg::kInputTooLarge, Status::input_error);
        case StreamEnd::out_of_memory:
            return end_with(msg::kOutOfMemory, Status::out_of_memory);
        case StreamEnd::read_error:
            return end_with(msg::kInputError, Status::input_error);
    }
    const std::size_t n = source.bytes().size();
    const std::size_t room_size = *output_room_size(n);
    const auto ratio = samples_pay_off(n) ? sampled_ratio(source.bytes()) : std::nullopt;
    plan = plan_run(gather_figures(Program::brikk, false, n, room_size, ratio));
    if (!room.allocate(room_size, plan.output)) {
        return end_with(msg::kOutOfMemory, Status::out_of_memory);
    }
    return Status::ok;
}

}  // namespace

Status run_brikk(std::span<const char* const> args) {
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
    const Input input = open_input(input_name);
    if (!input) {
        return refuse_with_usage(Program::brikk, msg::kCannotOpenInput, Status::cannot_open_input);
    }
    // A regular file is read up to the size it reports; anything else is
    // read to its end.
    const auto size = known_size(input.status);
    if (size && !output_room_size(*size)) {
        return end_with(msg::kInputTooLarge, Status::input_error);
    }

    File output;
    if (const Status opened = open_output_for(input, output_name, output); opened != Status::ok) {
        return opened;
    }
    if (const Status initialised = initialise_library(); initialised != Status::ok) {
        return initialised;
    }

    InputBytes source;
    OutputRoom room(output, output_name);
    Plan plan;
    if (const Status prepared =
            size ? prepare_file(input, static_cast<std::size_t>(*size), source, room, plan)
                 : read_stream(input, source, room, plan);
        prepared != Status::ok) {
        return prepared;
    }

    const lzo_uint n = source.bytes().size();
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
    Status called = call_library(Program::brikk, input, source, room, plan, compress);
    if (called == Status::ok && m < n && plan.output == Backing::scratch) {
        // The samples misjudged the data: it shrinks after all, and the
        // call runs again into a room that keeps its result.
        plan = plan_again(plan, Learnt::misjudged);
        if (!room.allocate(room.size(), plan.output)) {
            return end_with(msg::kOutOfMemory, Status::out_of_memory);
        }
        called = call_library(Program::brikk, input, source, room, plan, compress);
    }
    if (called != Status::ok) {
        return called;
    }

    if (m >= n) {
        room.discard();
        return end_with(msg::kIncompressible, Status::ok);
    }

    return store_result(Program::brikk, room, kHeaderSize + m, n, m);
}

}  // namespace brikk
