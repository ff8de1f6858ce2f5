// SPDX-License-Identifier: GPL-2.0-or-later
// What the programs are expected to print, written out independently of the
// programs' own message table.
#pragma once

#include <lzo/lzoconf.h>

#include <string>

namespace brikk::test {

inline std::string banner() {
    const std::string date = LZO_VERSION_DATE;
    // The preprocessor's literals are joined by the compiler into one; the first + with a
    // std::string then makes the whole expression a std::string.
    return "\nLZO real-time data compression library (v" LZO_VERSION_STRING ", " LZO_VERSION_DATE
           ").\n"
           "Copyright (C) 1996-" +
           date.substr(date.size() - 4) + " Markus Franz Xaver Johannes Oberhumer\n\n";
}

inline std::string brikk_usage() {
    return banner() +
           "Compress a file to LZO format.\n"
           "usage:   brikk [infile] [outfile]\n"
           "e.g.     brikk readme.txt\n"
           "         brikk readme.txt archive.lzo\n";
}

inline std::string debrikk_usage() {
    return banner() +
           "Decompress a LZO formated file.\n"
           "usage:   debrikk [infile] [outfile]\n"
           "e.g.     debrikk readme.lzo readme.txt\n";
}

// In this and the texts below, the spelling, the spacing before the exclamation marks and the
// final newline are all part of what is expected.
inline const std::string kBadCommandLine = "Error input paramenter!!!\n";
inline const std::string kCannotOpenInput = "Error opening input file!!!\n";
inline const std::string kCannotOpenOutput = "Failed to open outfile!!!\n";
inline const std::string kOutputIsInput = "Output file is the input file!!!\n";
inline const std::string kOutputIsStandardOutput = "Output file is standard output!!!\n";
inline const std::string kNameTooLong = "File name too long!!!\n";
inline const std::string kInputError = "Input file error !!!\n";
inline const std::string kInputTooLarge = "Input file too large!!!\n";
inline const std::string kOutOfMemory = "Can't malloc memory !!!\n";
inline const std::string kInitFailed = "lzo_init() failed !!!\n";
inline const std::string kIncompressible =
    "This block contains incompressible data. No output file.\n";

// Counts are printed as plain decimals in the order given: compressed(100, 60) is "compressed 100
// bytes into 60 bytes" and a newline.
inline std::string compressed(std::size_t from, std::size_t to) {
    return "compressed " + std::to_string(from) + " bytes into " + std::to_string(to) + " bytes\n";
}
inline std::string decompressed(std::size_t from, std::size_t to) {
    return "decompressed " + std::to_string(from) + " bytes into " + std::to_string(to) +
           " bytes\n";
}
// The name goes in exactly as passed, without quotes or any change to its path, so a caller gives
// it in the form the message should show.
inline std::string output_file(const std::string& name) { return "Output file = " + name + "\n"; }
inline std::string write_error(const std::string& name) {
    return "Error writing file " + name + "\n";
}

}  // namespace brikk::test
