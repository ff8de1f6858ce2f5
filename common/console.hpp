// SPDX-License-Identifier: GPL-2.0-or-later
// What both programs say and how they end: the exit statuses, every message
// text and the usage block. Everything goes to standard output.
#pragma once

#include <cstddef>
#include <span>

namespace brikk {

enum class Status : int {
    ok = 0,  // also: data does not shrink, no container written
    // The input cannot be opened, its status cannot be had, or it is a folder.
    cannot_open_input = 1,
    // Wrong number of arguments, or a name too long (given or derived).
    bad_command_line = 2,
    // The output cannot be opened, is the input or what standard output
    // writes to (by any name, link or view), whether it is the input cannot
    // be told, or another run holds it.
    cannot_open_output = 3,
    // A short write, a page of a mapped output that could not be written,
    // an output another process changed during the run, or a failed close.
    output_failed = 4,
    // A short read, a page of a mapped input that could not be read, no
    // valid header, no payload byte, an input of 4 GiB or more, or an input
    // that changed during the run (or reported no size and held data at its
    // end).
    input_error = 5,
    // Memory for the data, a stream, or a call's second run could not be had.
    out_of_memory = 6,
    init_failed = 7,    // lzo_init() did not return LZO_E_OK
    library_error = 8,  // the compress or decompress call returned an error
};

constexpr int exit_code(Status status) { return static_cast<int>(status); }

// The arguments of a command line, without the program's own name.
inline std::span<const char* const> command_arguments(int argc, const char* const argv[]) {
    if (argc < 1) {
        return {};
    }
    return {argv + 1, static_cast<std::size_t>(argc - 1)};
}

namespace msg {
// Texts without placeholders.
inline constexpr char kBadCommandLine[] = "Error input paramenter!!!\n";
inline constexpr char kNameTooLong[] = "File name too long!!!\n";
inline constexpr char kCannotOpenInput[] = "Error opening input file!!!\n";
inline constexpr char kCannotOpenOutput[] = "Failed to open outfile!!!\n";
inline constexpr char kOutputIsInput[] = "Output file is the input file!!!\n";
inline constexpr char kOutputIsStandardOutput[] = "Output file is standard output!!!\n";
inline constexpr char kInitFailed[] = "lzo_init() failed !!!\n";
inline constexpr char kOutOfMemory[] = "Can't malloc memory !!!\n";
inline constexpr char kInputError[] = "Input file error !!!\n";
inline constexpr char kInputTooLarge[] = "Input file too large!!!\n";
inline constexpr char kIncompressible[] =
    "This block contains incompressible data. No output file.\n";
}  // namespace msg

enum class Program { brikk, debrikk };

// Prints a fixed line.
void say(const char* text);

// Prints the usage block of `program`: the library banner, its copyright
// line, an empty line, the purpose line and the usage lines.
void print_usage(Program program);

// Prints `text` followed by the usage block, and gives `status`.
Status refuse_with_usage(Program program, const char* text, Status status);

// The lines with placeholders.
// "internal error - compression failed" (brikk) or "... decompression
// failed" (debrikk) with the library's code.
void say_library_failed(Program program, int code);
void say_write_failed(const char* name);
void say_close_failed(const char* name);
// "compressed ... into ..." (brikk) or "decompressed ... into ..." (debrikk).
void say_summary(Program program, unsigned long from, unsigned long to);
void say_output_name(const char* name);

}  // namespace brikk
