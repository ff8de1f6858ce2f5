// SPDX-License-Identifier: GPL-2.0-or-later
// Large files: the input is mapped, and the output too
// where it can. Every ending must be one of those of the small-file path:
// the same messages, statuses and files left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "expected.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "scratch.hpp"

namespace brikk::test {
namespace {

namespace fs = std::filesystem;

// Every test runs twice: as the programs run alone on this machine (with
// the helper thread where a CPU is free), and pinned to one CPU, as in a
// container limited to one CPU (without it).
class LargeFiles : public ::testing::TestWithParam<bool> {
protected:
    [[nodiscard]] RunOptions options(RunOptions base = {}) const {
        base.folder = folder.path().string();
        base.one_cpu = GetParam();
        return base;
    }
    Outcome run(const char* program, const std::vector<std::string>& args, RunOptions base = {}) {
        Outcome outcome = run_program(program, args, options(std::move(base)));
        EXPECT_EQ(outcome.err, "");
        return outcome;
    }

    ScratchFolder folder;
};

INSTANTIATE_TEST_SUITE_P(Cpus, LargeFiles, ::testing::Bool(), [](const auto& param_info) {
    return param_info.param ? "PinnedToOneCpu" : "Alone";
});

TEST_P(LargeFiles, RoundTripsAroundTheMappingThresholdAndTheHugePageSize) {
    // Around where an input is mapped below the threshold (128 and 512 KiB),
    // where debrikk's output and then every area is on huge pages (256 and
    // 512 KiB), a huge page, and the mapping thresholds (debrikk's at 4 MiB,
    // brikk's at 5).
    const std::size_t sizes[] = {128 * kKiB - 1, 128 * kKiB,      256 * kKiB - 1, 256 * kKiB,
                                 512 * kKiB - 1, 512 * kKiB,      2 * kMiB - 1,   2 * kMiB,
                                 2 * kMiB + 1,   4 * kMiB - 13,   4 * kMiB - 1,   4 * kMiB,
                                 4 * kMiB + 1,   4 * kMiB + 4096, 5 * kMiB - 1,   5 * kMiB,
                                 6 * kMiB + 7,   16 * kMiB + 3};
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

TEST_P(LargeFiles, TwoRoundTripsAtOnceRestoreByteForByte) {
    // As many jobs as CPUs, as make -j runs them: each run decides on its
    // own whether a CPU is free for its helper.
    const Bytes first = mixed_data(24 * kMiB);
    const Bytes second = sample_text(20 * kMiB + 5);
    write_file(folder / "first.bin", first);
    write_file(folder / "second.bin", second);
    const auto together = [&](const char* program, const std::vector<std::string>& a,
                              const std::vector<std::string>& b) {
        const Running one = start_program(program, a, options());
        const Running two = start_program(program, b, options());
        const Outcome outcomes[] = {wait_for(one), wait_for(two)};
        for (const Outcome& outcome : outcomes) {
            EXPECT_EQ(outcome.status, 0) << outcome.out;
        }
    };
    together(BRIKK_PROGRAM, {"first.bin", "first.lzo"}, {"second.bin", "second.lzo"});
    together(DEBRIKK_PROGRAM, {"first.lzo", "first.out"}, {"second.lzo", "second.out"});
    EXPECT_TRUE(read_file(folder / "first.lzo") == make_container(first));
    EXPECT_TRUE(read_file(folder / "second.lzo") == make_container(second));
    EXPECT_TRUE(read_file(folder / "first.out") == first);
    EXPECT_TRUE(read_file(folder / "second.out") == second);
}

TEST_P(LargeFiles, DataThatLooksIncompressibleIsJudgedByTheWholeCall) {
    // brikk looks at 16 KiB at eight places before it chooses where the
    // output goes. Random bytes at exactly those places and zeros elsewhere
    // look incompressible and shrink; random bytes everywhere do not.
    const std::size_t n = 8 * kMiB;
    const std::size_t sample = 16 * kKiB;
    const std::size_t stride = (n - sample) / 7;
    Bytes misleading(n, 0);
    const Bytes noise = random_bytes(8 * sample);
    for (std::size_t i = 0; i < 8; ++i) {
        std::copy_n(noise.begin() + static_cast<long>(i * sample), sample,
                    misleading.begin() + static_cast<long>(i * stride));
    }
    write_file(folder / "misleading.bin", misleading);
    write_file(folder / "random.bin", random_bytes(n));
    write_file(folder / "random.lzo", bytes_of("what was here before"));

    const Outcome shrinks = run(BRIKK_PROGRAM, {"misleading.bin", "misleading.lzo"});
    const Bytes container = make_container(misleading);
    EXPECT_EQ(shrinks.out, compressed(n, container.size() - 12) + output_file("misleading.lzo"));
    EXPECT_EQ(shrinks.status, 0);
    EXPECT_TRUE(read_file(folder / "misleading.lzo") == container);

    const Outcome declined = run(BRIKK_PROGRAM, {"random.bin", "random.lzo"});
    EXPECT_EQ(declined.out, kIncompressible);
    EXPECT_EQ(declined.status, 0);
    EXPECT_EQ(fs::file_size(folder / "random.lzo"), 0u);
}

TEST_P(LargeFiles, RestoresContainersLargeEnoughToBeMapped) {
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
        fs::remove(folder / "out.bin");  // a failure leaves an existing output as it was
        const Outcome restored = run(DEBRIKK_PROGRAM, c.args);
        EXPECT_EQ(restored.out, c.out);
        EXPECT_EQ(restored.status, c.status);
        EXPECT_TRUE(read_file(folder / "out.bin") == c.restored);
    }
}

// The endings that only large files reach: outputs that cannot be mapped
// (write-only files, devices) take the path of small files and end as they do.
TEST_P(LargeFiles, OutputsThatCannotBeMappedEndAsSmallOnesDo) {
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
    RunOptions as_nobody;
    as_nobody.user = kNobody;
    const std::string brikk_copy = copy_for_another_user(BRIKK_PROGRAM, folder.path());
    const std::string debrikk_copy = copy_for_another_user(DEBRIKK_PROGRAM, folder.path());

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

TEST_P(LargeFiles, TwoRunsNeverWriteOneOutputAtOnce) {
    // Held by another run: nothing is touched, and the run is refused as an
    // output that cannot be opened. Small files (one write) and large ones
    // (mapped) alike.
    const Bytes small = sample_text(100 * kKiB);
    const Bytes large = mixed_data(16 * kMiB);
    write_file(folder / "small.bin", small);
    write_file(folder / "large.bin", large);
    write_file(folder / "small.lzo", make_container(small));
    write_file(folder / "large.lzo", make_container(large));
    const Bytes held = bytes_of("the complete result of the run that holds this file");
    for (const auto& args : std::vector<std::vector<std::string>>{{"small.bin", "held"},
                                                                  {"large.bin", "held"},
                                                                  {"small.lzo", "held"},
                                                                  {"large.lzo", "held"}}) {
        SCOPED_TRACE(args[0]);
        write_file(folder / "held", held);
        const int fd = open((folder / "held").c_str(), O_RDONLY);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        const Outcome outcome =
            run(args[0].ends_with(".bin") ? BRIKK_PROGRAM : DEBRIKK_PROGRAM, args);
        close(fd);
        EXPECT_EQ(outcome.out, "Failed to open outfile!!!\n");
        EXPECT_EQ(outcome.status, 3);
        EXPECT_TRUE(read_file(folder / "held") == held);
    }

    // Two runs started together on one output: each either stores its whole
    // result or is refused, and the output holds the result of one that
    // ended with status 0.
    const Bytes other = mixed_data(16 * kMiB + 4096);
    write_file(folder / "other.bin", other);
    const Bytes containers[] = {make_container(large), make_container(other)};
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const Running first = start_program(BRIKK_PROGRAM, {"large.bin", "x.lzo"}, options());
        const Running second = start_program(BRIKK_PROGRAM, {"other.bin", "x.lzo"}, options());
        const Outcome outcomes[] = {wait_for(first), wait_for(second)};
        const Bytes stored = read_file(folder / "x.lzo");
        bool stored_by_a_winner = false;
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(outcomes[i].status == 0 || outcomes[i].status == 3) << outcomes[i].out;
            if (outcomes[i].status == 3) {
                EXPECT_EQ(outcomes[i].out, "Failed to open outfile!!!\n");
            }
            stored_by_a_winner |= outcomes[i].status == 0 && stored == containers[i];
        }
        EXPECT_TRUE(stored_by_a_winner) << "x.lzo holds " << stored.size() << " bytes";
        fs::remove(folder / "x.lzo");
    }
}

TEST_P(LargeFiles, AFileSystemTooSmallForTheWorstCaseStillTakesTheResult) {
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

}  // namespace
}  // namespace brikk::test
