// SPDX-License-Identifier: GPL-2.0-or-later
// Scratch folders, small file systems and the test data.
#include "scratch.hpp"

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace brikk::test {

ScratchFolder::ScratchFolder() {
    // mkdtemp replaces the six X in place, so the string holds the real name afterwards. It opens
    // the folder to its owner only, so a run as another user needs the permissions widened first,
    // as copy_for_another_user does.
    std::string pattern = (std::filesystem::temp_directory_path() / "brikk-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    // The error code form keeps the destructor from throwing. A mount inside the folder should be
    // gone by now, or the removal would go into its contents; declaring it after the folder gives
    // that order.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ScratchFolder::entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
        names.push_back(entry.path().filename().string());
    }
    // The directory iterator gives names in no set order; sorting lets a test compare against a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

ScratchMount::ScratchMount(const std::filesystem::path& where, const char* type,
                           const std::string& options)
    : where_(where), type_(type) {
    std::filesystem::create_directories(where);
    // The type is also passed as the source, which such file systems do not need as a device. A
    // refused mount, for want of privilege for example, is recorded instead of thrown.
    mounted_ = mount(type, where.c_str(), type, 0, options.c_str()) == 0;
    error_ = mounted_ ? 0 : errno;
}

ScratchMount::~ScratchMount() {
    // Only a mount made here is undone, so nothing else mounted at the place is touched. The lazy
    // detach succeeds even while a file on it is open.
    if (mounted_) {
        umount2(where_.c_str(), MNT_DETACH);
    }
}

// Changes the options of the live mount, its files staying as they are.
bool ScratchMount::remount(const std::string& options) const {
    return mount(type_, where_.c_str(), type_, MS_REMOUNT, options.c_str()) == 0;
}

std::uint64_t ScratchMount::used() const {
    struct statvfs system {};
    if (statvfs(where_.c_str(), &system) != 0) {
        throw std::runtime_error("statvfs failed on " + where_.string());
    }
    // Both block counts are in units of f_frsize, not f_bsize: 256 blocks with 250 free at 4096
    // bytes are 24576 bytes used.
    return static_cast<std::uint64_t>(system.f_blocks - system.f_bfree) * system.f_frsize;
}

SmallFileSystem::SmallFileSystem(const std::filesystem::path& where, const char* size)
    : ScratchMount(where, "tmpfs", std::string("size=") + size) {}

CommandMount::CommandMount(const std::filesystem::path& where, const std::string& command)
    : where_(where) {
    std::filesystem::create_directories(where);
    // The command runs through the shell and must itself mount at the folder given; an exit status
    // of 0 is taken to mean that it did.
    mounted_ = std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

CommandMount::~CommandMount() {
    if (mounted_) {
        umount2(where_.c_str(), MNT_DETACH);
    }
}

SecondsFileSystem::SecondsFileSystem(const std::filesystem::path& image,
                                     const std::filesystem::path& where, const char* size)
    : where_(where) {
    std::filesystem::create_directories(where);
    // Each step runs only if the one before succeeded. -F lets mke2fs work on a plain file, and
    // inodes of 128 bytes have no room for the fractions of a second, so times on this file system
    // are whole seconds.
    const std::string make = "truncate -s " + std::string(size) + " '" + image.string() +
                             "' && mke2fs -q -F -t ext2 -I 128 '" + image.string() +
                             "' 2>/dev/null && mount -o loop '" + image.string() + "' '" +
                             where.string() + "' 2>/dev/null";
    mounted_ = std::system(make.c_str()) == 0;
}

SecondsFileSystem::~SecondsFileSystem() {
    if (mounted_) {
        umount2(where_.c_str(), MNT_DETACH);
    }
}

// Makes the three folders an overlay needs before it can be mounted and returns the options naming
// them. Upper and work share one parent because the kernel wants both on the same file system.
std::string overlay_layers(const std::filesystem::path& folder) {
    for (const char* part : {"lower", "upper", "work"}) {
        std::filesystem::create_directories(folder / part);
    }
    return "lowerdir=" + (folder / "lower").string() + ",upperdir=" + (folder / "upper").string() +
           ",workdir=" + (folder / "work").string();
}

// The layers are made while the base's arguments are evaluated, so before its constructor mounts.
// Further options are appended as they stand and need a leading comma.
StackedFileSystem::StackedFileSystem(const std::filesystem::path& folder, const std::string& more)
    : ScratchMount(folder / "merged", "overlay", overlay_layers(folder) + more) {}

void write_file(const std::filesystem::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    // Covers a failed open too, since writing to a stream that did not open leaves it failed.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    // These iterators take the raw characters, so whitespace bytes are kept.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

void make_sparse_file(const std::filesystem::path& path, std::uint64_t size) {
    { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
    // Growing the file writes no data, so a file system with sparse files stores a hole that reads
    // as zeros.
    std::filesystem::resize_file(path, size);
}

Bytes sample_text(std::size_t size, unsigned seed) {
    static const char* const words[] = {"firmware", "image",  "payload", "boot",    "asset",
                                        "block",    "header", "stream",  "decoder", "the"};
    // The standard fixes this generator's sequence, and the plain remainder avoids the
    // distributions, whose results differ between libraries: the same seed gives the same text
    // everywhere.
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        text += words[random() % std::size(words)];
        text += random() % 9 == 0 ? ".\n" : " ";
    }
    // The loop runs past the size by up to a word and its ending, so the text may be cut inside a
    // word.
    text.resize(size);
    return bytes_of(text);
}

// Repeats rounds of text, noise and one repeated byte, each with the next seed, then cuts to size.
// Any size up to 300 * kKiB therefore holds text alone; the noise and the run need larger ones.
Bytes mixed_data(std::size_t size) {
    Bytes data;
    unsigned seed = 1;
    while (data.size() < size) {
        const Bytes text = sample_text(300 * kKiB, seed);
        const Bytes noise = random_bytes(40 * kKiB, seed);
        data.insert(data.end(), text.begin(), text.end());
        data.insert(data.end(), noise.begin(), noise.end());
        data.insert(data.end(), 100 * kKiB, static_cast<std::uint8_t>(seed));
        ++seed;
    }
    data.resize(size);
    return data;
}

Bytes random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes data(size);
    for (auto& byte : data) {
        byte = static_cast<std::uint8_t>(random());
    }
    return data;
}

namespace {

std::uint32_t le32(const Bytes& bytes, std::size_t at) {
    // Each byte is widened to 32 unsigned bits before its shift, as a top byte of 0x80 or more
    // would otherwise reach the sign bit of an int. The caller makes sure that four bytes exist
    // from this position.
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

Bytes restore_with_library(const Bytes& container) {
    // The header takes 12 bytes: four of magic, then the two sizes. Without this check the
    // payload's length below would wrap around.
    if (container.size() < 12) {
        ADD_FAILURE() << "container of " << container.size() << " bytes";
        return {};
    }
    EXPECT_EQ(lzo_init(), LZO_E_OK);
    Bytes data(le32(container, 4));
    // Goes in as the room available and comes out as the number of bytes written, to which the
    // result is then cut. The room is the uncompressed size from the header.
    lzo_uint length = data.size();
    const int result = lzo1x_decompress_safe(container.data() + 12, container.size() - 12,
                                             data.data(), &length, nullptr);
    EXPECT_EQ(result, LZO_E_OK);
    data.resize(length);
    return data;
}

Bytes header_bytes(std::uint32_t uncompressed_size, std::uint32_t compressed_size) {
    Bytes header = {'L', 'Z', 'O', 0};
    for (std::uint32_t value : {uncompressed_size, compressed_size}) {
        for (int i = 0; i < 4; ++i) {
            // Lowest byte first, as le32 reads it: 5000, or 0x1388, becomes 88 13 00 00.
            header.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }
    return header;
}

Bytes make_container(const Bytes& data) {
    EXPECT_EQ(lzo_init(), LZO_E_OK);
    std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
    // The compressor is not told the room, so the buffer must hold its worst case: 1000 bytes of
    // data need 1000 + 62 + 67 = 1129. Incompressible data gives a payload longer than itself,
    // which is kept.
    Bytes payload(data.size() + data.size() / 16 + 67);
    lzo_uint length = 0;
    EXPECT_EQ(lzo1x_1_compress(data.data(), data.size(), payload.data(), &length, work.data()),
              LZO_E_OK);
    Bytes container =
        header_bytes(static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(length));
    container.insert(container.end(), payload.begin(), payload.begin() + static_cast<long>(length));
    return container;
}

Bytes most_expanding_stream(std::size_t zeros) {
    // One literal 'a', then one match at distance 1 whose length field is
    // `zeros` zero bytes (255 each) and 255: 255 * zeros + 288 bytes of 'a'
    // from zeros + 6 bytes; then the end marker.
    Bytes stream(zeros + 9, 0);
    // A first byte above 17 announces that many literals less 17, here one.
    stream[0] = 18;
    stream[1] = 'a';
    // The low five bits are the length field; being zero, they send the decoder on to the bytes
    // that follow. With two zero bytes the match is 2 * 255 + 255 + 31 + 2 = 798 long.
    stream[2] = 32;
    stream[zeros + 3] = 255;
    // The two zero bytes before this one are the match's distance field, meaning distance 1; the
    // two after it complete the end marker.
    stream[zeros + 6] = 0x11;
    return stream;
}

}  // namespace brikk::test
