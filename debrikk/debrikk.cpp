#include "debrikk.hpp"

#include <cstdint>

#include <lzo/lzo1x.h>

#include "areas.hpp"
#include "container.hpp"
#include "files.hpp"

namespace brikk {

Status run_debrikk(std::span<const char* const> args) {
    if (args.size() != 2) {
        return refuse_with_usage(Program::debrikk, msg::kBadCommandLine, Status::bad_command_line);
    }

    FileName input_name;
    FileName output_name;
    if (!input_name.assign(args[0]) || !output_name.assign(args[1])) {
        return refuse_with_usage(Program::debrikk, msg::kNameTooLong, Status::bad_command_line);
    }

    File input = open_input(input_name);
    if (!input) {
        return refuse_with_usage(Program::debrikk, msg::kCannotOpenInput,
                                 Status::cannot_open_input);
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

    std::uint8_t header_bytes[kHeaderSize];
    const std::size_t header_length = std::fread(header_bytes, 1, kHeaderSize, input.get());
    const auto header = check_header({header_bytes, header_length});
    if (!header) {
        say(msg::kInputError);
        return Status::input_error;
    }

    InputView payload;
    OutputArea data(output);
    if (!payload.prepare(input, kHeaderSize, header->compressed_size) ||
        !data.allocate(header->uncompressed_size)) {
        say(msg::kOutOfMemory);
        return Status::out_of_memory;
    }

    const lzo_uint k = payload.read(input);
    if (k == 0) {
        say(msg::kInputError);
        return Status::input_error;
    }

    lzo_uint q = data.size();
    int result = LZO_E_OK;
    const auto decompress = [&] {
        result = lzo1x_decompress_safe(payload.bytes().data(), k, data.data(), &q, nullptr);
    };
    if (const auto ending =
            fault_ending(run_over(payload.bytes(), data.room(), decompress), output_name)) {
        return *ending;
    }
    if (result != LZO_E_OK) {
        say_decompress_failed(result);
        return Status::library_error;
    }

    return write_result(data, q, output, output_name, say_decompressed, k, q);
}

}  // namespace brikk
