// SPDX-License-Identifier: GPL-2.0-or-later
// What both fuzz targets share: a private scratch folder, the programs'
// standard output sent to /dev/null, and whole-file reads and writes.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "plan.hpp"

namespace brikk::fuzz {

using Bytes = std::vector<std::uint8_t>;

// The scratch folder's name, for its removal when the fuzzer exits.
inline char scratch_name[4096];

// Removes the scratch folder and what the runs left in it.
inline void remove_scratch_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_name, ignored);
}

inline const std::string& scratch_folder() {
    static const std::string folder = [] {
        // On disk, not in /dev/shm: a mapped output is
        // reserved at the size a header announces, which a tmpfs would take
        // from memory.
        const char* tmpdir = std::getenv("TMPDIR");
        const char* base = tmpdir != nullptr ? tmpdir : "/tmp";
        std::string pattern = std::string(base) + "/brikk-fuzz-XXXXXX";
        if (pattern.size() >= sizeof scratch_name || mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        pattern.copy(scratch_name, pattern.size());
        std::atexit(remove_scratch_folder);
        // The programs report on standard output; thousands of runs a second
        // would only fill the terminal.
        std::fflush(stdout);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
        return pattern;
    }();
    return folder;
}

inline std::string scratch_path(const char* name) { return scratch_folder() + "/" + name; }

inline void write_whole(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::abort();
    }
}

inline Bytes read_whole(const std::string& path) {
    Bytes data;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::abort();
    }
    std::uint8_t buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        data.insert(data.end(), buffer, buffer + got);
    }
    std::fclose(file);
    return data;
}

// Every other input takes the mapped paths, whatever its size: the input
// is mapped, and so is the output.
inline void use_mapped_paths_for_half(std::size_t size) {
    brikk::set_mapping_threshold(size % 2 == 0 ? std::optional<std::size_t>{0} : std::nullopt);
}

// Stops the fuzzer with a finding.
inline void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace brikk::fuzz
