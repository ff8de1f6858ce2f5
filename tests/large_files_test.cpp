// Large files: the input is mapped, and the output lends its own pages
// where it can. Every ending must be one of those of the small-file path:
// the same messages, statuses and files left behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "expected.hpp"
#include "process.hpp"
#include "scratch.hpp"

namespace brikk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `copies` copies of `block` in one file.
void write_repeated(const fs::path& path, const Bytes& block, std::size_t copies) {
    Bytes data;
    data.reserve(block.size() * copies);
    for (std::size_t i = 0; i < copies; ++i) {
        data.insert(data.end(), block.begin(), block.end());
    }
    write_file(path, data);
}

class LargeFiles : public ::testing::Test {
protected:
    Outcome run(const char* program, const std::vector<std::string>& args,
                RunOptions options = {}) {
        options.folder = folder.path().string();
        Outcome outcome = run_program(program, args, options);
        EXPECT_EQ(outcome.err, "");
        return outcome;
    }

    ScratchFolder folder;
};

TEST_F(LargeFiles, RoundTripsAroundTheMappingThresholdAndTheHugePageSize) {
    const std::size_t sizes[] = {2 * kMiB - 1, 2 * kMiB,     2 * kMiB + 1, 4 * kMiB - 13,
                                 4 * kMiB - 1, 4 * kMiB,     4 * kMiB + 1, 4 * kMiB + 4096,
                                 6 * kMiB + 7, 16 * kMiB + 3};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const Bytes data = mixed_data(size);
        write_file(folder / "data.bin", data);
        const Outcome packed = run(BRIKK_PROGRAM, {"data.bin", "data.lzo"});
        const Bytes container = read_file(folder / "data.lzo");
        ASSERT_EQ(packed.status, 0) << packed.out;
        EXPECT_EQ(packed.out, compressed(size, container.size() - 12) + output_file("data.lzo"));
        EXPECT_TRUE(restore_with_library(container) == data);
        const Outcome restored = run(DEBRIKK_PROGRAM, {"data.lzo", "restored.bin"});
        EXPECT_EQ(restored.out,
                  decompressed(container.size() - 12, size) + output_file("restored.bin"));
        EXPECT_TRUE(read_file(folder / "restored.bin") == data);
    }
}

TEST_F(LargeFiles, RestoresContainersLargeEnoughToBeMapped) {
    // Mostly random, so that the container itself passes the threshold.
    Bytes data = random_bytes(6 * kMiB);
    data.insert(data.end(), 2 * kMiB, 'z');
    const Bytes container = make_container(data);
    ASSERT_GT(container.size(), 4 * kMiB);
    const Bytes cut(container.begin(), container.end() - 1000);
    Bytes announced_larger = container;
    announced_larger[7] = 0x10;  // 256 MiB more than there is
    write_file(folder / "whole.lzo", container);
    write_file(folder / "cut.lzo", cut);
    write_file(folder / "larger.lzo", announced_larger);
    const auto m = container.size() - 12;

    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string out;
        int status;
        Bytes restored;
    } cases[] = {
        {"whole",
         {"whole.lzo", "out.bin"},
         decompressed(m, data.size()) + output_file("out.bin"),
         0,
         data},
        {"cut short", {"cut.lzo", "out.bin"}, "internal error - decompression failed: -4\n", 8, {}},
        {"announcing more than there is",
         {"larger.lzo", "out.bin"},
         decompressed(m, data.size()) + output_file("out.bin"),
         0,
         data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome restored = run(DEBRIKK_PROGRAM, c.args);
        EXPECT_EQ(restored.out, c.out);
        EXPECT_EQ(restored.status, c.status);
        EXPECT_TRUE(read_file(folder / "out.bin") == c.restored);
    }
}

// The endings that only large files reach: outputs that cannot lend their
// pages, and devices, take the path of small files and end as they do.
TEST_F(LargeFiles, OutputsThatCannotBeMappedEndAsSmallOnesDo) {
    const Bytes data = mixed_data(8 * kMiB);
    const Bytes container = make_container(data);
    const auto m = container.size() - 12;
    write_file(folder / "data.bin", data);
    write_file(folder / "data.lzo", container);
    write_file(folder / "locked.lzo", {});
    write_file(folder / "locked.bin", {});
    // Write-only outputs: they can be opened for writing, not for reading.
    const auto write_only =
        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    fs::permissions(folder / "locked.lzo", write_only);
    fs::permissions(folder / "locked.bin", write_only);
    fs::permissions(folder.path(), fs::perms::all);
    RunOptions as_nobody;
    as_nobody.user = 65534;
    // Another user may not reach the build folder: that run takes copies of
    // the programs kept in the scratch folder.
    const std::string brikk_copy = (folder / "brikk").string();
    const std::string debrikk_copy = (folder / "debrikk").string();
    fs::copy_file(BRIKK_PROGRAM, brikk_copy);
    fs::copy_file(DEBRIKK_PROGRAM, debrikk_copy);

    const struct {
        const char* what;
        const char* program;
        std::vector<std::string> args;
        std::string out;
        int status;
        RunOptions options = {};
    } cases[] = {
        {"brikk into /dev/null",
         BRIKK_PROGRAM,
         {"data.bin", "/dev/null"},
         compressed(data.size(), m) + output_file("/dev/null"),
         0},
        {"debrikk into /dev/null",
         DEBRIKK_PROGRAM,
         {"data.lzo", "/dev/null"},
         decompressed(m, data.size()) + output_file("/dev/null"),
         0},
        {"brikk into /dev/full",
         BRIKK_PROGRAM,
         {"data.bin", "/dev/full"},
         "Error writing file /dev/full\n",
         4},
        {"debrikk into /dev/full",
         DEBRIKK_PROGRAM,
         {"data.lzo", "/dev/full"},
         "Error writing file /dev/full\n",
         4},
        {"brikk into a write-only file",
         brikk_copy.c_str(),
         {"data.bin", "locked.lzo"},
         compressed(data.size(), m) + output_file("locked.lzo"),
         0,
         as_nobody},
        {"debrikk into a write-only file",
         debrikk_copy.c_str(),
         {"data.lzo", "locked.bin"},
         decompressed(m, data.size()) + output_file("locked.bin"),
         0,
         as_nobody},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = run(c.program, c.args, c.options);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.status, c.status);
    }
    EXPECT_TRUE(read_file(folder / "locked.lzo") == container);
    EXPECT_TRUE(read_file(folder / "locked.bin") == data);
}

// A tmpfs mounted for one test, unmounted when it ends.
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path& where, const char* size) : where_(where) {
        fs::create_directory(where);
        const std::string options = std::string("size=") + size;
        mounted_ = mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
        error_ = mounted_ ? 0 : errno;
    }
    ~SmallFileSystem() {
        if (mounted_) {
            umount(where_.c_str());
        }
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] int error() const { return error_; }

private:
    fs::path where_;
    bool mounted_ = false;
    int error_ = 0;
};

TEST_F(LargeFiles, AFileSystemTooSmallForTheWorstCaseStillTakesTheResult) {
    // 16.5 MiB: no room to reserve brikk's worst case for 16 MiB (17 MiB)
    // or the 64 MiB a header announces, room enough for what is written.
    const SmallFileSystem small(folder / "small", "16896k");
    if (!small.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(small.error());
    }
    const Bytes data = mixed_data(16 * kMiB);
    Bytes container = make_container(data);
    write_file(folder / "data.bin", data);
    container[7] = 0x04;  // 64 MiB announced, 16 MiB there
    write_file(folder / "announced.lzo", container);
    const auto m = container.size() - 12;

    const Outcome packed = run(BRIKK_PROGRAM, {"data.bin", "small/data.lzo"});
    EXPECT_EQ(packed.out, compressed(data.size(), m) + output_file("small/data.lzo"));
    EXPECT_EQ(packed.status, 0);
    fs::remove(folder / "small/data.lzo");
    const Outcome restored = run(DEBRIKK_PROGRAM, {"announced.lzo", "small/data.bin"});
    EXPECT_EQ(restored.out, decompressed(m, data.size()) + output_file("small/data.bin"));
    EXPECT_EQ(restored.status, 0);
    EXPECT_TRUE(read_file(folder / "small/data.bin") == data);
    fs::remove(folder / "small/data.bin");
}

TEST_F(LargeFiles, AnInterruptedRunLeavesAnEmptyOutput) {
    // 256 MiB take long enough to be interrupted inside the library call:
    // the signal is sent once the output has been reserved at full length.
    const Bytes block = mixed_data(8 * kMiB);
    write_repeated(folder / "data.bin", block, 32);
    const std::uint64_t n = 32 * block.size();
    const Outcome packed = run(BRIKK_PROGRAM, {"data.bin", "data.lzo"});
    ASSERT_EQ(packed.status, 0) << packed.out;

    const struct {
        const char* what;
        const char* program;
        std::vector<std::string> args;
        std::uint64_t reserved;  // the output's length while the call runs
        int signal;
    } cases[] = {
        {"brikk, SIGINT", BRIKK_PROGRAM, {"data.bin", "out.lzo"}, 12 + n + n / 16 + 67, SIGINT},
        {"brikk, SIGTERM", BRIKK_PROGRAM, {"data.bin", "out.lzo"}, 12 + n + n / 16 + 67, SIGTERM},
        {"debrikk, SIGINT", DEBRIKK_PROGRAM, {"data.lzo", "out.lzo"}, n, SIGINT},
        {"debrikk, SIGTERM", DEBRIKK_PROGRAM, {"data.lzo", "out.lzo"}, n, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options;
        options.folder = folder.path().string();
        const Running child = start_program(c.program, c.args, options);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::error_code error;
        while (fs::file_size(folder / "out.lzo", error) != c.reserved &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(200us);
        }
        kill(child.pid, c.signal);
        const Outcome outcome = wait_for(child);
        EXPECT_EQ(outcome.signal, c.signal) << outcome.out;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(fs::file_size(folder / "out.lzo"), 0u);
        fs::remove(folder / "out.lzo");
    }
}

}  // namespace
}  // namespace brikk::test
