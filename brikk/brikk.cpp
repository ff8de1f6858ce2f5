// The compressor: one input file into one container.
#include "brikk.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include <lzo/lzo1x.h>

#include "container.hpp"
#include "data_spans.hpp"
#include "files.hpp"
#include "output_name.hpp"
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

// Data that does not shrink (already compressed, random) saves less than
// 2 % on the samples.
bool looks_incompressible(std::optional<double> ratio) { return ratio && *ratio >= 0.98; }

// How much of the output room the call is expected to write: a little less
// than the container the samples suggest, since a page past the estimate
// costs the call one fault, and a page before it that the call never
// writes costs memory the run does not need; all of the room without
// samples.
std::size_t expected_container(std::optional<double> ratio, std::size_t n, std::size_t room) {
    if (!ratio) {
        return room;
    }
    const double payload = *ratio * 0.9 * static_cast<double>(n);
    return std::min(room, kHeaderSize + static_cast<std::size_t>(payload));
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
    // A regular file is read up to the size it reports; anything else (a
    // pipe, a FIFO, a device, a file under /proc) is read to its end.
    const auto size = known_size(input.status);
    if (size && !output_area_size(*size)) {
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
    lzo_uint n = 0;
    if (size) {
        n = static_cast<lzo_uint>(*size);
        // Data that does not shrink is never written: its output room is
        // scratch, so that it costs no fresh memory.
        const Backing backing = backing_for(n);
        const auto ratio = backing == Backing::file ? sampled_ratio(input, n) : std::nullopt;
        if (!source.prepare(input, 0, n, backing) ||
            !room.allocate(*output_area_size(n),
                           looks_incompressible(ratio) ? Backing::scratch : backing)) {
            return end_with(msg::kOutOfMemory, Status::out_of_memory);
        }
        room.expect(expected_container(ratio, n, room.size()));
        if (source.read(input) != n) {
            return end_with(msg::kInputError, Status::input_error);
        }
    } else {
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
        n = source.bytes().size();
        if (!room.allocate(*output_area_size(n), backing_for(n))) {
            return end_with(msg::kOutOfMemory, Status::out_of_memory);
        }
        if (backing_for(n) == Backing::file) {
            room.expect(expected_container(sampled_ratio(source.bytes()), n, room.size()));
        }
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
    Status called = call_library(Program::brikk, input, source, room, compress);
    if (called == Status::ok && m < n && room.scratch()) {
        // The samples misjudged the data: it shrinks after all, and the
        // call runs again into a room that keeps its result.
        if (!room.allocate(*output_area_size(n), backing_for(n))) {
            return end_with(msg::kOutOfMemory, Status::out_of_memory);
        }
        called = call_library(Program::brikk, input, source, room, compress);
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
