// SPDX-License-Identifier: GPL-2.0-or-later
// debrikk run as a child process in a scratch folder, on containers that brikk
// wrote and on damaged and foreign ones.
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

// Runs the two programs as child processes inside a scratch folder and compares standard output,
// exit status and the files left behind with what a table row expects. Both helpers go through one
// run function, which also demands a silent standard error. One test feeds brikk's own output to
// debrikk; the others build containers by hand, so that header and payload can disagree. Rows of
// one test share its folder, so what one row leaves there is still present when the next begins.
class Debrikk : public ::testing::Test {
protected:
    // The check is an EXPECT, not an ASSERT, because a fatal assertion cannot be used in a
    // function that returns a value. The caller therefore still gets the outcome to compare.
    Outcome run(const char* program, const Names& args, std::optional<unsigned long> limit = {}) {
        Outcome outcome = run_program(program, args, in_folder(folder.path().string(), limit));
        EXPECT_EQ(outcome.err, "") << "nothing goes to standard error";
        return outcome;
    }
    Outcome debrikk(const Names& args, std::optional<unsigned long> limit = {}) {
        return run(DEBRIKK_PROGRAM, args, limit);
    }
    Outcome brikk(const Names& args) { return run(BRIKK_PROGRAM, args); }

    // GoogleTest builds a new fixture object for each test, so files never carry over from one
    // test to another.
    ScratchFolder folder;
};

// The first argument is taken by value, so the container passed in stays intact and can be reused
// by later rows.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Debrikk, RestoresWhatBrikkWroteByteForByte) {
    const struct {
        const char* what;
        Bytes data;
        // False means that brikk declines the data: 31 equal bytes are declined, 32 are stored.
        bool shrinks;
    } cases[] = {
        {"empty", {}, false},
        {"1 byte", bytes_of("a"), false},
        {"18 bytes", Bytes(18, 'a'), false},
        {"19 bytes", Bytes(19, 'a'), false},
        {"31 bytes", Bytes(31, 'a'), false},
        {"32 bytes", Bytes(32, 'a'), true},
        {"33 bytes", Bytes(33, 'a'), true},
        {"64 bytes", Bytes(64, 0), true},
        {"4 KiB text", sample_text(4096), true},
        {"8 MiB mixed", mixed_data(8u << 20), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(folder / "data.bin", c.data);
        const Outcome packed = brikk({"data.bin", "data.lzo"});
        // Declined data also ends with status 0, so the status alone does not tell the two results
        // apart; the message and the file size below do.
        ASSERT_EQ(packed.status, 0) << packed.out;
        const auto container_size = fs::file_size(folder / "data.lzo");
        if (!c.shrinks) {
            EXPECT_EQ(packed.out, kIncompressible);
            EXPECT_EQ(container_size, 0u);
            // There is nothing to restore from an empty container; debrikk's refusal of one is a
            // row of the next test.
            continue;
        }
        const Outcome restored = debrikk({"data.lzo", "restored.bin"});
        // The 12 header bytes are taken off because the message counts the payload alone.
        EXPECT_EQ(restored.out,
                  decompressed(container_size - 12, c.data.size()) + output_file("restored.bin"));
        EXPECT_EQ(restored.status, 0);
        EXPECT_TRUE(read_file(folder / "restored.bin") == c.data);
    }
}

TEST_F(Debrikk, HandlesDamagedAndForeignContainers) {
    const Bytes data = sample_text(5000);
    const Bytes good = make_container(data);
    // The payload without its header, so that rows can put a header with other sizes in front of
    // it.
    const Bytes payload(good.begin() + 12, good.end());
    const auto n = static_cast<std::uint32_t>(data.size());
    const auto m = static_cast<std::uint32_t>(payload.size());
    // A complete stream by itself, which restores to no bytes.
    const Bytes end_marker = {0x11, 0x00, 0x00};
    // The code is the LZO library's own: -4 input overrun, -5 output overrun, -6 a reference
    // before the start, -8 input left over.
    const auto failed = [](int code) {
        return "internal error - decompression failed: " + std::to_string(code) + "\n";
    };
    const std::string success = output_file("out.bin");

    // The sizes are 5000 announced bytes and m payload bytes. Announcing 4999 leaves no room for
    // the last byte, hence -5, while 5100 succeeds and reports the 5000 really restored. With two
    // end markers the stream ends after 3 of its 6 bytes, hence -8.
    const struct {
        const char* what;
        Bytes container;
        std::string out;
        int status;
        Bytes restored;
    } cases[] = {
        // clang-format off
        {"not a container", bytes_of("plain text, not a container at all"), kInputError, 5, {}},
        {"empty file", {}, kInputError, 5, {}},
        {"11 bytes", Bytes(good.begin(), good.begin() + 11), kInputError, 5, {}},
        {"LZO and another byte", concat(bytes_of("LZO!"), Bytes(good.begin() + 4, good.end())), kInputError, 5, {}},
        {"header only", header_bytes(n, m), kInputError, 5, {}},
        {"compressed_size 0", concat(header_bytes(n, 0), payload), kInputError, 5, {}},
        {"bytes behind the payload", concat(good, bytes_of("trailing junk")), decompressed(m, n) + success, 0, data},
        {"payload cut short", Bytes(good.begin(), good.end() - 20), failed(-4), 8, {}},
        {"compressed_size too small", concat(header_bytes(n, m - 5), payload), failed(-4), 8, {}},
        {"uncompressed_size too small", concat(header_bytes(n - 1, m), payload), failed(-5), 8, {}},
        {"uncompressed_size too large", concat(header_bytes(n + 100, m), payload), decompressed(m, n) + success, 0, data},
        {"empty data", concat(header_bytes(0, 3), end_marker), decompressed(3, 0) + success, 0, {}},
        {"empty data announced, more given", concat(header_bytes(0, m), payload), failed(-5), 8, {}},
        {"end marker before the last byte", concat(header_bytes(100, 6), {0x11, 0, 0, 0x11, 0, 0}), failed(-8), 8, {}},
        {"back-reference before the start", concat(header_bytes(100, 7), {0x12, 'a', 0x40, 0x10, 0x11, 0, 0}), failed(-6), 8, {}},
        // clang-format on
    };
    // Each case over an output that does not exist, and over one that holds
    // a file of the user's: a failure leaves that as it was.
    const Bytes earlier = bytes_of("the user's own file, kept by every failed run");
    for (const auto& c : cases) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (existing ? ", over an existing output" : ""));
            write_file(folder / "in.lzo", c.container);
            // The previous round may have left an output, which would spoil the round that needs
            // none.
            fs::remove(folder / "out.bin");
            if (existing) {
                write_file(folder / "out.bin", earlier);
            }
            const Outcome run = debrikk({"in.lzo", "out.bin"});
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(run.status, c.status);
            // A failed run over an existing file must leave the earlier bytes; otherwise the row's
            // own bytes count, which are empty for failures.
            EXPECT_TRUE(read_file(folder / "out.bin") ==
                        (c.status != 0 && existing ? earlier : c.restored));
            EXPECT_TRUE(read_file(folder / "in.lzo") == c.container);
        }
    }
}

TEST_F(Debrikk, ASmallContainerThatAnnouncesGigabytesCostsKilobytes) {
    // 119 bytes that announce 4 GiB - 1 and restore to 25,279: the room for
    // them is what the payload can restore to, not what the header says, so
    // a run limited to 64 MiB of address space restores them.
    if (!kMemoryLimitsWork) {
        GTEST_SKIP() << "no memory limit under the sanitizers";
    }
    // The stream takes 107 bytes: 3 to open, 98 zeros, and 6 to close. Each zero adds 255 to the
    // match length, so the match gives 98 * 255 + 255 + 31 + 2 = 25,278 bytes, and the literal
    // before it makes 25,279.
    const Bytes stream = most_expanding_stream(98);
    write_file(folder / "in.lzo",
               concat(header_bytes(0xFFFFFFFF, static_cast<std::uint32_t>(stream.size())), stream));
    const Outcome run = debrikk({"in.lzo", "out.bin"}, 64ul << 20);
    EXPECT_EQ(run.out, decompressed(107, 25279) + output_file("out.bin"));
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(read_file(folder / "out.bin") == Bytes(25279, 'a'));
}

TEST_F(Debrikk, RefusesAWrongCommandLineWithoutTouchingAnyFile) {
    // A valid container, so that a refusal comes from the arguments and not from the input's
    // content.
    write_file(folder / "a.lzo", make_container(sample_text(1000)));
    // Serves both as an input that cannot be read and as an output that cannot be opened.
    fs::create_directory(folder / "dir");
    // The usage text follows the message for statuses 1 and 2, but not for 3, where the output
    // cannot be opened.
    const struct {
        Names args;
        std::string out;
        int status;
    } cases[] = {
        {{}, kBadCommandLine + debrikk_usage(), 2},
        {{"a.lzo"}, kBadCommandLine + debrikk_usage(), 2},
        {{"a.lzo", "b", "c"}, kBadCommandLine + debrikk_usage(), 2},
        {{std::string(256, 'n'), "b"}, kNameTooLong + debrikk_usage(), 2},
        {{"a.lzo", std::string(256, 'n')}, kNameTooLong + debrikk_usage(), 2},
        {{"missing.lzo", "b"}, kCannotOpenInput + debrikk_usage(), 1},
        {{"", "b"}, kCannotOpenInput + debrikk_usage(), 1},
        {{"dir", "b"}, kCannotOpenInput + debrikk_usage(), 1},
        {{"a.lzo", "no/such/folder/b"}, kCannotOpenOutput, 3},
        {{"a.lzo", "dir"}, kCannotOpenOutput, 3},
    };
    for (const auto& c : cases) {
        const Outcome run = debrikk(c.args);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, c.status);
        // Checked after each row, so a stray output such as "b" is reported at the row that
        // created it.
        EXPECT_EQ(folder.entries(), (Names{"a.lzo", "dir"}));
    }
}

}  // namespace
}  // namespace brikk::test
