// SPDX-License-Identifier: GPL-2.0-or-later
// Every failing ending that can be provoked here, for both programs: the
// inputs stay byte-identical, and the output is absent (failures before it is
// opened), empty, or a strict prefix of a complete result after a failed
// write; never a whole result behind a failure status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "expected.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "scratch.hpp"

namespace brikk::test {
namespace {

namespace fs = std::filesystem;

enum class Left { absent, empty, prefix, not_a_file };

struct Case {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    const char* output;  // the output file to look at afterwards
    int status;
    Left left;
    RunOptions options = {};
    std::optional<std::string> out = {};  // all the run prints, where the row checks it
    bool also_as_nobody = false;          // again as a user who may write none of the files
};

// Contents of the regular files in the folder, by name; large sparse files by
// size only.
std::map<std::string, Bytes> snapshot(const fs::path& folder) {
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            const auto name = fs::relative(entry.path(), folder).string();
            files[name] = entry.file_size() > (64u << 20)
                              ? Bytes(8, static_cast<std::uint8_t>(entry.file_size() >> 32))
                              : read_file(entry.path());
        }
    }
    return files;
}

bool is_prefix(const Bytes& part, const Bytes& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

TEST(NothingLost, FailingEndingsLeaveInputsIntactAndOutputsIncomplete) {
    ScratchFolder folder;
    const Bytes data = sample_text(300 * kKiB);
    const Bytes container = make_container(data);
    const Bytes small = sample_text(2000);
    const Bytes small_container = make_container(small);
    write_file(folder / "data.txt", data);
    write_file(folder / "small.txt", small);
    write_file(folder / "self.lzo",
               sample_text(4000));  // text whose default container name is its own
    write_file(folder / "packed.lzo", container);
    write_file(folder / "small.lzo", small_container);
    write_file(folder / "cut.lzo", Bytes(container.begin(), container.end() - 100));
    write_file(folder / "random.bin", random_bytes(100000));
    write_file(folder / "huge.lzo", header_bytes(0xFFFFFFFF, 0xFFFFFFFF));
    Bytes huge_with_payload = header_bytes(0xFFFFFFFF, 0xFFFFFFFF);
    huge_with_payload.resize(huge_with_payload.size() + 100);
    write_file(folder / "huge100.lzo", huge_with_payload);
    make_sparse_file(folder / "huge.bin", 0x100000000ull);
    make_sparse_file(folder / "vast.bin", 0x100000000ull);
    make_sparse_file(folder / "zeros.bin", 300ull << 20);
    fs::create_directory(folder / "folder");
    fs::create_hard_link(folder / "data.txt", folder / "hard.txt");
    fs::create_symlink("data.txt", folder / "soft.txt");
    fs::create_hard_link(folder / "packed.lzo", folder / "hard.lzo");
    fs::create_symlink("packed.lzo", folder / "soft.lzo");
    // Copies of the programs that another user may run (the build folder
    // may be out of their reach).
    const std::string brikk_copy = copy_for_another_user(BRIKK_PROGRAM, folder.path());
    const std::string debrikk_copy = copy_for_another_user(DEBRIKK_PROGRAM, folder.path());

    const std::string here = folder.path().string();
    const std::string long_name(256, 'n');
    const char* const sys_file = "/sys/kernel/mm/transparent_hugepage/enabled";
    const RunOptions small_memory = in_folder(here, 256ul << 20);
    const RunOptions gigabyte = in_folder(here, 1ul << 30);
    const RunOptions small_files = in_folder(here, std::nullopt, 1000);
    const char* const brikk = BRIKK_PROGRAM;
    const char* const debrikk = DEBRIKK_PROGRAM;
    const auto m_small = small_container.size() - 12;
    const std::string writing = "Error writing file /dev/full\n";
    const std::string closing = "Error outputing file /dev/full\n";
    // clang-format off
    const std::vector<Case> cases = {
        {"brikk: no argument", brikk, {}, "data.lzo", 2, Left::absent},
        {"brikk: three arguments", brikk, {"data.txt", "b", "c"}, "b", 2, Left::absent},
        {"brikk: name too long", brikk, {"data.txt", long_name}, "data.lzo", 2, Left::absent},
        {"brikk: missing input", brikk, {"missing.txt", "out.lzo"}, "out.lzo", 1, Left::absent},
        {"brikk: folder as input", brikk, {"folder", "out.lzo"}, "out.lzo", 1, Left::absent},
        {"brikk: 4 GiB input", brikk, {"huge.bin", "out.lzo"}, "out.lzo", 5, Left::absent, {}, kInputTooLarge},
        // A build that allocated before checking the size would end otherwise.
        {"brikk: 4 GiB input, refused before anything is allocated", brikk, {"vast.bin"}, "vast.lzo", 5, Left::absent, gigabyte, kInputTooLarge},
        {"brikk: the default name is the input's own", brikk, {"self.lzo"}, "self.lzo", 3, Left::not_a_file, {}, kOutputIsInput, true},
        {"brikk: output is the input", brikk, {"data.txt", "data.txt"}, "data.txt", 3, Left::not_a_file, {}, kOutputIsInput, true},
        {"brikk: the input by another path", brikk, {"data.txt", "./data.txt"}, "data.txt", 3, Left::not_a_file, {}, kOutputIsInput, true},
        {"brikk: hard link to the input", brikk, {"data.txt", "hard.txt"}, "hard.txt", 3, Left::not_a_file, {}, kOutputIsInput, true},
        {"brikk: symbolic link to the input", brikk, {"data.txt", "soft.txt"}, "soft.txt", 3, Left::not_a_file, {}, kOutputIsInput, true},
        {"brikk: input through a symbolic link, output the file", brikk, {"soft.txt", "data.txt"}, "data.txt", 3, Left::not_a_file, {}, kOutputIsInput, true},
        {"brikk: output folder missing", brikk, {"data.txt", "none/out.lzo"}, "none/out.lzo", 3, Left::absent},
        {"brikk: allocation fails", brikk, {"zeros.bin", "out.lzo"}, "out.lzo", 6, Left::empty, small_memory, kOutOfMemory},
        // Files under /sys report a size of a page and hold less.
        {"brikk: short read", brikk, {sys_file, "out.lzo"}, "out.lzo", 5, Left::empty, {}, kInputError},
        {"brikk: write fails part way", brikk, {"data.txt", "out.lzo"}, "out.lzo", 4, Left::prefix, small_files},
        {"brikk: full device, found at the write", brikk, {"data.txt", "/dev/full"}, "/dev/full", 4, Left::not_a_file, {}, writing},
        // A small container sits in the stream's buffer until the close.
        {"brikk: full device, found at the close", brikk, {"small.txt", "/dev/full"}, "/dev/full", 4, Left::not_a_file, {}, compressed(small.size(), m_small) + closing},
        {"brikk: incompressible", brikk, {"random.bin", "out.lzo"}, "out.lzo", 0, Left::empty},
        {"debrikk: one argument", debrikk, {"packed.lzo"}, "packed", 2, Left::absent},
        {"debrikk: name too long", debrikk, {"packed.lzo", long_name}, "packed", 2, Left::absent},
        {"debrikk: missing input", debrikk, {"missing.lzo", "out.bin"}, "out.bin", 1, Left::absent},
        {"debrikk: folder as input", debrikk, {"folder", "out.bin"}, "out.bin", 1, Left::absent},
        {"debrikk: output is the input", debrikk, {"packed.lzo", "packed.lzo"}, "packed.lzo", 3, Left::not_a_file, {}, kOutputIsInput, true},
        {"debrikk: the input by another path", debrikk, {"packed.lzo", "./packed.lzo"}, "packed.lzo", 3, Left::not_a_file, {}, kOutputIsInput, true},
        {"debrikk: hard link to the input", debrikk, {"packed.lzo", "hard.lzo"}, "hard.lzo", 3, Left::not_a_file, {}, kOutputIsInput, true},
        {"debrikk: symbolic link to the input", debrikk, {"packed.lzo", "soft.lzo"}, "soft.lzo", 3, Left::not_a_file, {}, kOutputIsInput, true},
        {"debrikk: input through a symbolic link, output the file", debrikk, {"soft.lzo", "packed.lzo"}, "packed.lzo", 3, Left::not_a_file, {}, kOutputIsInput, true},
        {"debrikk: input through a symbolic link, output a hard link", debrikk, {"soft.lzo", "hard.lzo"}, "hard.lzo", 3, Left::not_a_file, {}, kOutputIsInput, true},
        {"debrikk: output folder missing", debrikk, {"packed.lzo", "none/out.bin"}, "none/out.bin", 3, Left::absent},
        {"debrikk: not a container", debrikk, {"data.txt", "out.bin"}, "out.bin", 5, Left::empty},
        {"debrikk: allocation fails", debrikk, {"huge.lzo", "out.bin"}, "out.bin", 6, Left::empty, small_memory, kOutOfMemory},
        {"debrikk: sizes too large to allocate, before the payload is read", debrikk, {"huge100.lzo", "out.bin"}, "out.bin", 6, Left::empty, gigabyte, kOutOfMemory},
        {"debrikk: payload cut short", debrikk, {"cut.lzo", "out.bin"}, "out.bin", 8, Left::empty},
        {"debrikk: write fails part way", debrikk, {"packed.lzo", "out.bin"}, "out.bin", 4, Left::prefix, small_files},
        {"debrikk: full device, found at the write", debrikk, {"packed.lzo", "/dev/full"}, "/dev/full", 4, Left::not_a_file, {}, writing},
        {"debrikk: full device, found at the close", debrikk, {"small.lzo", "/dev/full"}, "/dev/full", 4, Left::not_a_file, {}, decompressed(m_small, small.size()) + closing},
    };
    // clang-format on

    const auto before = snapshot(folder.path());
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        if (c.options.memory_limit && !kMemoryLimitsWork) {
            std::cout << "row skipped (no memory limit under the sanitizers): " << c.what << '\n';
            continue;
        }
        if (c.args.size() == 2 && c.args[0] == sys_file && !fs::exists(sys_file)) {
            std::cout << "row skipped (" << sys_file << " is not on this machine): " << c.what
                      << '\n';
            continue;
        }
        c.options.folder = here;
        std::vector<Outcome> runs = {run_program(c.program, c.args, c.options)};
        if (c.also_as_nobody) {
            // Refused as the input, not as a file that cannot be opened.
            RunOptions as_nobody = c.options;
            as_nobody.user = kNobody;
            runs.push_back(
                run_program(c.program == brikk ? brikk_copy : debrikk_copy, c.args, as_nobody));
        }
        for (const Outcome& run : runs) {
            EXPECT_EQ(run.status, c.status) << run.out;
            if (c.out) {
                EXPECT_EQ(run.out, *c.out);
            }
        }

        const fs::path output = folder / c.output;
        switch (c.left) {
            case Left::absent:
                EXPECT_FALSE(fs::exists(output));
                break;
            case Left::empty:
                EXPECT_EQ(fs::file_size(output), 0u);
                break;
            case Left::prefix: {
                const Bytes written = read_file(output);
                const Bytes& whole = c.program == brikk ? container : data;
                EXPECT_GT(written.size(), 0u);
                EXPECT_LT(written.size(), whole.size());
                EXPECT_TRUE(is_prefix(written, whole));
                break;
            }
            case Left::not_a_file:
                break;
        }
        // Apart from a newly created output, every file is as it was.
        auto expected = before;
        const bool created =
            fs::is_regular_file(fs::symlink_status(output)) && !before.contains(c.output);
        if (created) {
            expected[c.output] = read_file(output);
        }
        EXPECT_TRUE(snapshot(folder.path()) == expected) << "a file other than the output changed";
        if (created) {
            fs::remove(output);
        }
    }
}

TEST(NothingLost, AnOutputNameSwappedForALinkToTheInputNeverEmptiesTheInput) {
    // Another process, as in a shared folder, points the output's name at
    // the input and back at a fresh file as fast as it can: whatever the
    // name leads to when it is looked up and when it is opened, each run
    // either writes a file that is not the input or refuses the input as
    // its output, and the input keeps every byte.
    ScratchFolder folder;
    const Bytes data = sample_text(64 * kKiB);
    const Bytes container = make_container(data);
    write_file(folder / "data.txt", data);
    write_file(folder / "packed.lzo", container);
    const std::string here = folder.path().string();
    const struct {
        const char* program;
        const char* input;
        const Bytes& original;
    } cases[] = {{BRIKK_PROGRAM, "data.txt", data}, {DEBRIKK_PROGRAM, "packed.lzo", container}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const fs::path out = folder / "out";
        const fs::path link = folder / "out.link";
        const fs::path file = folder / "out.file";
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            while (!done) {
                if (symlink(c.input, link.c_str()) != 0) {
                    // The link of the round before is still there: moved now.
                }
                (void)std::rename(link.c_str(), out.c_str());
                std::FILE* fresh = std::fopen(file.c_str(), "wb");
                if (fresh != nullptr) {
                    (void)std::fclose(fresh);
                }
                (void)std::rename(file.c_str(), out.c_str());
            }
        });
        int refused = 0;
        for (int run = 0; run < 300; ++run) {
            const Outcome outcome = run_program(c.program, {c.input, "out"}, in_folder(here));
            if (outcome.status == 3) {
                EXPECT_EQ(outcome.out, kOutputIsInput);
                ++refused;
            } else {
                EXPECT_EQ(outcome.status, 0) << outcome.out;
            }
            if (read_file(folder / c.input) != c.original) {
                ADD_FAILURE() << "the input was changed by run " << run;
                break;
            }
        }
        done = true;
        swapper.join();
        EXPECT_GT(refused, 0) << "the name never led to the input: the race was not run";
        fs::remove(out);
    }
}

TEST(NothingLost, ASecondNameThroughAStackedFileSystemIsRefusedLikeAnyOther) {
    SKIP_IN_PORTABLE_BUILD("the check through a stacked file system");
    // Through an overlay the same file shows another device number, and
    // after a copy to the upper layer another inode number, under each
    // name; it is still the input (or what standard output writes to).
    ScratchFolder folder;
    const StackedFileSystem stacked(folder.path());
    if (!stacked.mounted()) {
        GTEST_SKIP() << "cannot mount an overlay here: " << std::strerror(stacked.error());
    }
    const Bytes data = sample_text(300 * kKiB);
    const Bytes container = make_container(data);
    write_file(folder / "upper/up.txt", data);
    write_file(folder / "upper/up.lzo", container);
    write_file(folder / "lower/low.txt", data);
    write_file(folder / "lower/low.lzo", container);
    write_file(folder / "lower/copied.txt", data);
    {
        // Opening for writing through the merged name copies it up.
        std::FILE* copy_up = std::fopen((folder / "merged/copied.txt").c_str(), "r+b");
        ASSERT_NE(copy_up, nullptr);
        (void)std::fclose(copy_up);
        ASSERT_TRUE(fs::exists(folder / "upper/copied.txt"));
    }
    const std::string here = folder.path().string();
    const char* const brikk = BRIKK_PROGRAM;
    const char* const debrikk = DEBRIKK_PROGRAM;
    const struct {
        const char* program;
        const char* input;
        const char* output;
        const char* kept;  // the file whose bytes must not change
    } cases[] = {
        {brikk, "upper/up.txt", "merged/up.txt", "upper/up.txt"},
        {brikk, "merged/up.txt", "upper/up.txt", "upper/up.txt"},
        {brikk, "lower/low.txt", "merged/low.txt", "lower/low.txt"},
        {brikk, "merged/low.txt", "lower/low.txt", "lower/low.txt"},
        {brikk, "upper/copied.txt", "merged/copied.txt", "upper/copied.txt"},
        {brikk, "merged/copied.txt", "upper/copied.txt", "upper/copied.txt"},
        {debrikk, "upper/up.lzo", "merged/up.lzo", "upper/up.lzo"},
        {debrikk, "merged/up.lzo", "upper/up.lzo", "upper/up.lzo"},
        {debrikk, "lower/low.lzo", "merged/low.lzo", "lower/low.lzo"},
        {debrikk, "merged/low.lzo", "lower/low.lzo", "lower/low.lzo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.input + " " + c.output);
        const Bytes before = read_file(folder / c.kept);
        const Outcome outcome = run_program(c.program, {c.input, c.output}, in_folder(here));
        EXPECT_EQ(outcome.status, 3);
        EXPECT_EQ(outcome.out, kOutputIsInput);
        EXPECT_TRUE(read_file(folder / c.kept) == before);
        EXPECT_FALSE(fs::exists(folder / "upper/low.txt")) << "copied up by the refused run";
    }

    // Standard output to the upper name, the output the merged name.
    write_file(folder / "upper/log.txt", {});
    for (const auto* program : {brikk, debrikk}) {
        SCOPED_TRACE(program);
        const std::string command = std::string("exec '") + program + "' " +
                                    (program == brikk ? "upper/up.txt" : "upper/up.lzo") +
                                    " merged/log.txt > upper/log.txt";
        const Outcome outcome = run_program("/bin/sh", {"-c", command}, in_folder(here));
        EXPECT_EQ(outcome.status, 3);
        EXPECT_EQ(read_file(folder / "upper/log.txt"), bytes_of(kOutputIsStandardOutput));
    }
}

TEST(NothingLost, AnInputEmptyWhenOpenedThatHoldsDataAtTheEndWasStillBeingWritten) {
    // A regular file that reports no size is read to its end, as the files
    // under /proc are. One that another process fills meanwhile is not
    // taken for what it holds at some moment: the run holds its input open
    // while it waits to open a FIFO as its output, the file is filled, then
    // the FIFO is opened for reading.
    ScratchFolder folder;
    const Bytes data = sample_text(3'000'000);
    const Bytes container = make_container(data);
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    const struct {
        const char* program;
        const Bytes& written;
    } cases[] = {{BRIKK_PROGRAM, data}, {DEBRIKK_PROGRAM, container}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        write_file(folder / "growing", {});
        const Running child =
            start_program(c.program, {"growing", "fifo"}, in_folder(folder.path().string()));
        // The run has opened its input once it waits on the FIFO: it is
        // then in the open of its output.
        std::string waits_in;
        for (int look = 0; look < 10000 && waits_in.find("partner") == std::string::npos; ++look) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::ifstream wchan("/proc/" + std::to_string(child.pid) + "/wchan");
            std::getline(wchan, waits_in);
        }
        ASSERT_NE(waits_in.find("partner"), std::string::npos) << "never waited on the FIFO";
        write_file(folder / "growing", c.written);
        std::ifstream fifo(folder / "fifo", std::ios::binary);
        const Bytes received{std::istreambuf_iterator<char>(fifo),
                             std::istreambuf_iterator<char>()};
        const Outcome outcome = wait_for(child);
        EXPECT_EQ(outcome.status, 5);
        EXPECT_EQ(outcome.out, kInputError);
        EXPECT_TRUE(received.empty()) << received.size() << " bytes written";
    }
}

}  // namespace
}  // namespace brikk::test
