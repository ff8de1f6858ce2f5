// SPDX-License-Identifier: GPL-2.0-or-later
// A scratch folder per test, and small helpers for the files in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brikk::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = kKiB * kKiB;

class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Names of the entries in the folder, sorted.
    std::vector<std::string> entries() const;

private:
    std::filesystem::path path_;
};

// A file system of `type` mounted at `where` (made if missing) with
// `options` for one test, and unmounted when it ends. Mounting takes root; a
// test without it skips.
class ScratchMount {
public:
    ScratchMount(const std::filesystem::path& where, const char* type, const std::string& options);
    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] int error() const { return error_; }
    // Mounts it again with `options` in place; false when that fails.
    [[nodiscard]] bool remount(const std::string& options) const;
    // The bytes its files take now.
    [[nodiscard]] std::uint64_t used() const;

private:
    std::filesystem::path where_;
    const char* type_;
    bool mounted_ = false;
    int error_ = 0;
};

// A tmpfs of `size` (mount's size= option) at `where`.
class SmallFileSystem : public ScratchMount {
public:
    SmallFileSystem(const std::filesystem::path& where, const char* size);
};

// A stacked file system (overlay) in `folder`: lower/ and upper/ merged at
// merged/, with `more` options (",metacopy=on").
class StackedFileSystem : public ScratchMount {
public:
    explicit StackedFileSystem(const std::filesystem::path& folder, const std::string& more = "");
};

// A file system mounted at `where` by a command (a FUSE daemon such as
// bindfs or fuse-overlayfs) for one test, and unmounted when it ends. A
// test where the command fails skips.
class CommandMount {
public:
    CommandMount(const std::filesystem::path& where, const std::string& command);
    ~CommandMount();
    CommandMount(const CommandMount&) = delete;
    CommandMount& operator=(const CommandMount&) = delete;

    [[nodiscard]] bool mounted() const { return mounted_; }

private:
    std::filesystem::path where_;
    bool mounted_ = false;
};

// The options of an overlay in `folder`: lower/, upper/ and work/, made.
std::string overlay_layers(const std::filesystem::path& folder);

// An ext2 file system whose times count whole seconds (128-byte inodes),
// made in an image file `image` of `size` bytes and mounted through a loop
// device at `where` for one test. Needs root, mke2fs and loop devices; a
// test without them skips.
class SecondsFileSystem {
public:
    SecondsFileSystem(const std::filesystem::path& image, const std::filesystem::path& where,
                      const char* size);
    ~SecondsFileSystem();
    SecondsFileSystem(const SecondsFileSystem&) = delete;
    SecondsFileSystem& operator=(const SecondsFileSystem&) = delete;

    [[nodiscard]] bool mounted() const { return mounted_; }

private:
    std::filesystem::path where_;
    bool mounted_ = false;
};

void write_file(const std::filesystem::path& path, const Bytes& data);
Bytes read_file(const std::filesystem::path& path);
Bytes bytes_of(const std::string& text);
// A file of `size` zero bytes that takes no room on disk.
void make_sparse_file(const std::filesystem::path& path, std::uint64_t size);

// Data that LZO1X-1 shrinks: lines of text with repeated phrases.
Bytes sample_text(std::size_t size, unsigned seed = 1);
// Text with stretches of random bytes and of one repeated byte: it shrinks,
// and has pages of every kind in its container.
Bytes mixed_data(std::size_t size);
// Data that no compressor shrinks.
Bytes random_bytes(std::size_t size, unsigned seed = 1);

// The data in a container, restored with the library's safe decompressor
// into an area of the header's uncompressed size. Fails the test if it cannot.
Bytes restore_with_library(const Bytes& container);

// The container header for the two sizes, as the format lays it out.
Bytes header_bytes(std::uint32_t uncompressed_size, std::uint32_t compressed_size);
// The LZO1X stream that restores to the most bytes for its length: a
// literal and one match whose length field has `zeros` zero bytes. It
// restores to 255 * zeros + 289 bytes from zeros + 9.
Bytes most_expanding_stream(std::size_t zeros);
// A container for `data` made with the library directly.
Bytes make_container(const Bytes& data);

}  // namespace brikk::test
