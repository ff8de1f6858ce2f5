#include "brikk.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include <lzo/lzo1x.h>

#include "areas.hpp"
#include "container.hpp"
#include "files.hpp"
#include "output_name.hpp"

namespace brikk {
namespace {

// The compressor's work memory lives as long as the process; its contents
// need no clearing before a call.
alignas(64) unsigned char work_area[LZO1X_1_MEM_COMPRESS];

// Data that does not shrink is never written, so lending it the output
// file's pages would only cost room on the disk. A few samples spread over
// the input tell such data (already compressed, random) from the rest.
bool looks_incompressible(const InputView& data) {
    constexpr std::size_t kSamples = 8;
    constexpr std::size_t kSampleSize = std::size_t{16} << 10;
    static unsigned char packed[kSampleSize + kSampleSize / 16 + 64 + 3];
    const auto bytes = data.bytes();
    if (bytes.size() < kSamples * kSampleSize) {
        return false;
    }
    const std::size_t stride = (bytes.size() - kSampleSize) / (kSamples - 1);
    lzo_uint total = 0;
    for (std::size_t i = 0; i < kSamples; ++i) {
        lzo_uint m = 0;
        if (lzo1x_1_compress(bytes.data() + i * stride, kSampleSize, packed, &m, work_area) !=
            LZO_E_OK) {
            return false;
        }
        total += m;
    }
    // Less than 2 % saved on the samples.
    return total * 50 >= kSamples * kSampleSize * 49;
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

    struct stat input_status {};
    const bool size_known = stat(input_name.c_str(), &input_status) == 0;
    File input = open_input(input_name);
    if (!input || !size_known) {
        return refuse_with_usage(Program::brikk, msg::kCannotOpenInput, Status::cannot_open_input);
    }
    // A regular file is read up to the size it reports; anything else (a
    // pipe, a FIFO, a device, a file under /proc) is read to its end.
    const auto file_size = known_size(input);
    if (file_size && !output_area_size(*file_size)) {
        say(msg::kInputTooLarge);
        return Status::input_error;
    }
    if (is_same_file(input, output_name)) {
        say(msg::kOutputIsInput);
        return Status::cannot_open_output;
    }
    if (is_standard_output(output_name)) {
        say(msg::kOutputIsStandardOutput);
        return Status::cannot_open_output;
    }

    File output = open_output(output_name, output_mode(input));
    if (!output) {
        say(msg::kCannotOpenOutput);
        return Status::cannot_open_output;
    }

    if (lzo_init() != LZO_E_OK) {
        say(msg::kInitFailed);
        return Status::init_failed;
    }

    InputView data;
    OutputArea packed(output);
    lzo_uint n = 0;
    if (file_size) {
        n = static_cast<lzo_uint>(*file_size);
        if (!data.prepare(input, 0, n)) {
            say(msg::kOutOfMemory);
            return Status::out_of_memory;
        }
        // Data that does not shrink is never written: it costs least read
        // into memory (huge pages), with its output there too.
        bool in_memory = false;
        const auto sample = [&] { in_memory = looks_incompressible(data); };
        if (data.mapped() && run_guarded(data.bytes(), {}, sample) != Fault::none) {
            say(msg::kInputError);
            return Status::input_error;
        }
        if ((in_memory && !data.prepare(input, 0, n, true)) ||
            !packed.allocate(*output_area_size(n), in_memory)) {
            say(msg::kOutOfMemory);
            return Status::out_of_memory;
        }
        if (data.read(input) != n) {
            say(msg::kInputError);
            return Status::input_error;
        }
    } else {
        switch (data.read_to_end(input)) {
            case StreamEnd::complete:
                break;
            case StreamEnd::too_large:
                say(msg::kInputTooLarge);
                return Status::input_error;
            case StreamEnd::out_of_memory:
                say(msg::kOutOfMemory);
                return Status::out_of_memory;
            case StreamEnd::read_error:
                say(msg::kInputError);
                return Status::input_error;
        }
        n = data.bytes().size();
        if (!packed.allocate(*output_area_size(n))) {
            say(msg::kOutOfMemory);
            return Status::out_of_memory;
        }
    }

    lzo_uint m = 0;
    int result = LZO_E_OK;
    const auto compress = [&] {
        result =
            lzo1x_1_compress(data.bytes().data(), n, packed.data() + kHeaderSize, &m, work_area);
        if (result == LZO_E_OK && m < n) {
            pack_header(std::span<std::uint8_t, kHeaderSize>(packed.data(), kHeaderSize),
                        {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(m)});
        }
    };
    if (const auto ending =
            fault_ending(run_over(data.bytes(), packed.room(), compress), output_name)) {
        return *ending;
    }
    if (result != LZO_E_OK) {
        say_compress_failed(result);
        return Status::library_error;
    }

    if (m >= n) {
        packed.discard();
        say(msg::kIncompressible);
        return Status::ok;
    }

    return write_result(packed, kHeaderSize + m, output, output_name, say_compressed, n, m);
}

}  // namespace brikk
