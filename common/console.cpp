// SPDX-License-Identifier: GPL-2.0-or-later
// The programs' messages, usage block and summary lines.
#include "console.hpp"

#include <cstdio>

#include <lzo/lzoconf.h>

namespace brikk {
namespace {

// The library's copyright runs to the year of its release date ("Mar 01 2017").
constexpr const char* kLibraryYear = &LZO_VERSION_DATE[sizeof(LZO_VERSION_DATE) - 5];

}  // namespace

// fputs appends no newline and expands no placeholders, so each text must bring its own line ends.
void say(const char* text) { (void)std::fputs(text, stdout); }

void print_usage(Program program) {
    std::printf("\nLZO real-time data compression library (v%s, %s).\n", LZO_VERSION_STRING,
                LZO_VERSION_DATE);
    // The year is a pointer into the date string: "Mar 01 2017" takes 12 bytes with its
    // terminator, and 12 - 5 = 7 is the index of "2017".
    std::printf("Copyright (C) 1996-%s Markus Franz Xaver Johannes Oberhumer\n\n", kLibraryYear);
    if (program == Program::brikk) {
        say("Compress a file to LZO format.\n"
            "usage:   brikk [infile] [outfile]\n"
            "e.g.     brikk readme.txt\n"
            "         brikk readme.txt archive.lzo\n");
    } else {
        say("Decompress a LZO formated file.\n"
            "usage:   debrikk [infile] [outfile]\n"
            "e.g.     debrikk readme.lzo readme.txt\n");
    }
}

// Hands `status` back unchanged, so a caller can print and return in one statement. The usage
// block starts with a newline, which leaves an empty line after a `text` that ends in one.
Status refuse_with_usage(Program program, const char* text, Status status) {
    say(text);
    print_usage(program);
    return status;
}

void say_library_failed(Program program, int code) {
    if (program == Program::brikk) {
        std::printf("internal error - compression failed: %d\n", code);
    } else {
        std::printf("internal error - decompression failed: %d\n", code);
    }
}

void say_write_failed(const char* name) { std::printf("Error writing file %s\n", name); }

// write_result() has already printed the summary by then, so this line follows it.
void say_close_failed(const char* name) { std::printf("Error outputing file %s\n", name); }

void say_summary(Program program, unsigned long from, unsigned long to) {
    if (program == Program::brikk) {
        std::printf("compressed %lu bytes into %lu bytes\n", from, to);
    } else {
        std::printf("decompressed %lu bytes into %lu bytes\n", from, to);
    }
}

// write_result() gets here only after the store and the close both succeeded.
void say_output_name(const char* name) { std::printf("Output file = %s\n", name); }

}  // namespace brikk
