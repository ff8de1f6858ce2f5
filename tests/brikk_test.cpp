// SPDX-License-Identifier: GPL-2.0-or-later
// brikk run as a child process in a scratch folder: its exact standard output,
// its exit status and the files it leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "expected.hpp"
#include "process.hpp"
#include "scratch.hpp"

namespace brikk::test {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Each test runs the real program as a child process in a scratch folder, then checks its output,
// exit status and the files on disk. Google Test builds a new fixture object for every test, so no
// test sees another's files. Most tests go through the helper, which starts the program in the
// folder's root and also requires an empty standard error; relative names in the arguments
// therefore resolve inside the folder.
class Brikk : public ::testing::Test {
protected:
    Outcome brikk(const std::vector<std::string>& args, std::optional<unsigned long> limit = {}) {
        Outcome outcome =
            run_program(BRIKK_PROGRAM, args, in_folder(folder.path().string(), limit));
        // A non-fatal check is needed here: Google Test's ASSERT macros compile only in functions
        // returning void, and this one returns the outcome.
        EXPECT_EQ(outcome.err, "") << "nothing goes to standard error";
        return outcome;
    }

    ScratchFolder folder;
};

TEST_F(Brikk, WritesTheContainerWithItsHeaderAndReportsBothCounts) {
    const Bytes data = sample_text(5000);
    write_file(folder / "readme.txt", data);

    const Outcome run = brikk({"readme.txt"});

    const Bytes container = read_file(folder / "readme.lzo");
    // Must be fatal: with fewer than 12 bytes the unsigned subtraction below would wrap round to a
    // huge payload length.
    ASSERT_GT(container.size(), 12u);
    const std::size_t m = container.size() - 12;
    EXPECT_LT(m, data.size());
    EXPECT_EQ(run.out, compressed(data.size(), m) + output_file("readme.lzo"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Bytes(container.begin(), container.begin() + 12),
              header_bytes(static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(m)));
    // The LZO library, not the program under test, does the restoring, so a fault in the program's
    // own reading could not hide one in its writing.
    EXPECT_EQ(restore_with_library(container), data);
    EXPECT_EQ(read_file(folder / "readme.txt"), data) << "input untouched";
}

TEST_F(Brikk, NamesTheOutputAfterTheInputUnlessOneIsGiven) {
    // The name is cut at the first dot of its last component: "archive.tar.gz" gives
    // "archive.lzo", while the dot in "dir.old/readme" is left alone. A leading dot does not
    // count, so ".hidden" keeps its whole name, and an empty second argument acts as if none were
    // given.
    const struct {
        Names args;
        std::string output;  // relative to the scratch folder
    } cases[] = {
        {{"readme.txt"}, "readme.lzo"},
        {{"readme"}, "readme.lzo"},
        {{"archive.tar.gz"}, "archive.lzo"},
        {{"./readme.txt"}, "./readme.lzo"},
        {{"dir.old/readme"}, "dir.old/readme.lzo"},
        {{"sub/notes.v2.txt"}, "sub/notes.lzo"},
        {{"../data.txt"}, "../data.lzo"},
        {{".hidden"}, ".hidden.lzo"},
        {{"readme.txt", "out.bin"}, "out.bin"},
        {{"readme.txt", ""}, "readme.lzo"},
    };
    // The program runs one level down, so that "../data.txt" still lands inside the scratch
    // folder.
    fs::create_directories(folder / "work");
    fs::create_directories(folder / "work/dir.old");
    fs::create_directories(folder / "work/sub");
    const Bytes data = sample_text(3000);
    for (const auto& c : cases) {
        const fs::path input = folder / "work" / c.args[0];
        write_file(input, data);
        const Outcome run =
            run_program(BRIKK_PROGRAM, c.args, in_folder((folder / "work").string()));
        EXPECT_EQ(run.status, 0) << c.args[0];
        // Only the end is compared, because the text before it holds counts that this test does
        // not work out.
        EXPECT_TRUE(run.out.ends_with(output_file(c.output))) << run.out;
        const fs::path output = folder / "work" / c.output;
        ASSERT_TRUE(fs::exists(output)) << c.output;
        EXPECT_EQ(restore_with_library(read_file(output)), data) << c.output;
        // Several rows share "readme.lzo"; a container left by one would let the next pass the
        // existence check without writing anything.
        fs::remove(output);
        fs::remove(input);
    }
    EXPECT_TRUE(fs::is_empty(folder / "work/sub"));
}

TEST_F(Brikk, RefusesAWrongCommandLineWithoutTouchingAnyFile) {
    write_file(folder / "a", sample_text(1000));
    const std::string long_name(256, 'n');
    // Status 2 marks a command line refused as such, status 1 an input that cannot be opened. The
    // row with "out.lzo" shows that a missing input leaves no output behind.
    const struct {
        Names args;
        std::string out;
        int status;
    } cases[] = {
        {{}, kBadCommandLine + brikk_usage(), 2},
        {{"a", "b", "c"}, kBadCommandLine + brikk_usage(), 2},
        {{"a", "b", "c", "d"}, kBadCommandLine + brikk_usage(), 2},
        {{long_name}, kNameTooLong + brikk_usage(), 2},
        {{"a", long_name}, kNameTooLong + brikk_usage(), 2},
        {{std::string(252, 'n')}, kNameTooLong + brikk_usage(), 2},  // 252 + ".lzo" is too long
        {{"", "x"}, kCannotOpenInput + brikk_usage(), 1},
        {{"missing.txt"}, kCannotOpenInput + brikk_usage(), 1},
        {{"missing.txt", "out.lzo"}, kCannotOpenInput + brikk_usage(), 1},
        {{"."}, kCannotOpenInput + brikk_usage(), 1},
    };
    fs::create_directory(folder / "dir.d");
    for (const auto& c : cases) {
        const Outcome run = brikk(c.args);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(folder.entries(), (Names{"a", "dir.d"})) << "after " << c.args.size() << " args";
    }
    // A folder is not an input either, and gets no container.
    EXPECT_EQ(brikk({"dir.d"}).out, kCannotOpenInput + brikk_usage());
    EXPECT_EQ(folder.entries(), (Names{"a", "dir.d"}));
}

TEST_F(Brikk, AcceptsTheLongestNameWhoseContainerNameFits) {
    // 251 characters plus the 4 of ".lzo" make 255; one more is refused, as the 252-character row
    // of the previous test shows.
    const std::string name(251, 'n');
    write_file(folder / name, sample_text(1000));
    const Outcome run = brikk({name});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(fs::exists(folder / (name + ".lzo")));
}

TEST_F(Brikk, LeavesAnEmptyOutputForDataThatDoesNotShrink) {
    // Even 18 bytes of pure repetition count as not shrinking, just as random data does at either
    // size.
    const Bytes inputs[] = {{},
                            bytes_of("x"),
                            bytes_of("abcabcabcabcabcabc"),
                            random_bytes(18),
                            random_bytes(64 * kKiB)};
    for (const Bytes& data : inputs) {
        write_file(folder / "in.bin", data);
        const Outcome run = brikk({"in.bin"});
        EXPECT_EQ(run.out, kIncompressible) << data.size() << " bytes";
        EXPECT_EQ(run.status, 0);
        // The size query throws if the file is missing, so this also proves that the empty output
        // was created.
        EXPECT_EQ(fs::file_size(folder / "in.lzo"), 0u);
        EXPECT_EQ(read_file(folder / "in.bin"), data);
    }
}

TEST_F(Brikk, ReportsAnOutputThatCannotBeOpened) {
    write_file(folder / "in.txt", sample_text(1000));
    // A folder already holding the output's name makes opening it for writing fail; the other case
    // fails because its parent folders do not exist.
    fs::create_directory(folder / "taken.lzo");
    for (const std::string output : {"no/such/folder/out.lzo", "taken.lzo"}) {
        const Outcome run = brikk({"in.txt", output});
        EXPECT_EQ(run.out, kCannotOpenOutput);
        EXPECT_EQ(run.status, 3);
    }
    // Neither failure may create the missing parent folders or remove the folder in the way.
    EXPECT_EQ(folder.entries(), (Names{"in.txt", "taken.lzo"}));
}

}  // namespace
}  // namespace brikk::test
