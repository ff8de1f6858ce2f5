// SPDX-License-Identifier: GPL-2.0-or-later
// What a shell user runs into: data from pipes, FIFOs and /proc, an output
// that is standard output, a file-size limit, and the permissions of private
// files. Each case is a line of shell run by /bin/sh in a scratch folder,
// with every signal at its default disposition.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "expected.hpp"
#include "process.hpp"
#include "scratch.hpp"

namespace brikk::test {
namespace {

namespace fs = std::filesystem;

// Keeps the permission bits together with set-user-ID, set-group-ID and sticky, so a comparison
// with 0755 also proves those three are clear. When stat fails, the expectation records it and the
// zeroed status gives mode 0, which lets the test go on.
unsigned mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// One row of the table. The rows share a folder and run in order, and some need files an earlier
// row left: plain.lzo is copied from the prog.lzo of the row before it.
struct ShellCase {
    const char* what;
    std::string script;  // $BRIKK and $DEBRIKK name the programs
    // The exit status of the whole script, so in a chain of && it is that of the first command to
    // fail, or of the last one.
    int status;
    std::string out;  // exact standard output
    // Looks at the files left in the folder once the script has ended; nullptr when there is
    // nothing to look at.
    std::function<void(const ScratchFolder&)> check;
    // Last and with a default, so that only rows needing a limit have to name it.
    RunOptions options = {};
};

TEST(Shell, PipesStandardOutputLimitsAndPermissions) {
    // The scripts find the programs through these variables, so both must be set before the first
    // shell starts. The 1 replaces a value already in the environment.
    setenv("BRIKK", BRIKK_PROGRAM, 1);
    setenv("DEBRIKK", DEBRIKK_PROGRAM, 1);
    ScratchFolder folder;
    // 307200 bytes, more than the 65536 a Linux pipe holds by default, so the pipe and FIFO rows
    // cannot be served by a single read.
    const Bytes data = sample_text(300 * kKiB);
    const Bytes container = make_container(data);
    const Bytes small = sample_text(2000);
    const Bytes small_container = make_container(small);
    // The row on this file compares with the content read here, so the content must stay the same
    // until that row runs.
    const Bytes filesystems = read_file("/proc/filesystems");
    const Bytes filesystems_container = make_container(filesystems);
    write_file(folder / "data.txt", data);
    write_file(folder / "packed.lzo", container);
    write_file(folder / "small.txt", small);
    write_file(folder / "small.lzo", small_container);
    write_file(folder / "secret.txt", data);
    fs::permissions(folder / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);
    write_file(folder / "shared.lzo", {});
    // Exists before its row runs, and with a mode other than the 0600 of secret.txt, so the row
    // can tell a kept mode from one taken from the input.
    fs::permissions(folder / "shared.lzo", fs::perms(0644));

    const auto n = data.size();
    // The sizes the programs print leave out 12 bytes of the container: one of 1012 bytes is
    // reported as 1000.
    const auto m = container.size() - 12;
    // Compares the data after decompression, not the container's own bytes. The returned check
    // holds its own copy of the original.
    const auto restores = [&](const char* name, const Bytes& original) {
        return [=](const ScratchFolder& f) {
            EXPECT_TRUE(restore_with_library(read_file(f / name)) == original) << name;
        };
    };
    // Compares byte for byte. The copy made by [=] matters here: several rows pass a temporary
    // that is gone before the checks run.
    const auto holds = [](const char* name, const Bytes& expected) {
        return
            [=](const ScratchFolder& f) { EXPECT_TRUE(read_file(f / name) == expected) << name; };
    };
    // The file must exist with no bytes in it; file_size throws when it is missing.
    const auto empty = [](const char* name) {
        return [=](const ScratchFolder& f) { EXPECT_EQ(fs::file_size(f / name), 0u) << name; };
    };
    // The message itself goes to standard output. Where a script redirects that to a file, the
    // file must hold just this text and the captured output must be empty.
    const std::string refused = "Output file is standard output!!!\n";
    const std::string here = folder.path().string();
    const RunOptions small_memory = in_folder(here, 1ul << 30);
    // Going past a file-size limit raises SIGXFSZ, which by default ends the process, so the
    // status 4 of these rows also shows that the program outlives the signal.
    const RunOptions small_files = in_folder(here, std::nullopt, 1000);
    // Leaves exactly the first 100 bytes of the output in place. The rows cut their expected bytes
    // at begin() + 100, so small and its container must each have at least 100.
    const RunOptions tiny_files = in_folder(here, std::nullopt, 100);

    // clang-format off
    const ShellCase cases[] = {
        {"brikk reads a pipe to its end",
         R"(cat data.txt | "$BRIKK" /dev/stdin piped.lzo)", 0,
         compressed(n, m) + output_file("piped.lzo"), restores("piped.lzo", data)},
        {"brikk reads a FIFO with a writer",
         R"(mkfifo fifo && { cat data.txt > fifo & } && "$BRIKK" fifo fifo.lzo)", 0,
         compressed(n, m) + output_file("fifo.lzo"), restores("fifo.lzo", data)},
        {"brikk reads a /proc file that reports size 0",
         R"("$BRIKK" /proc/filesystems fs.lzo)", 0,
         compressed(filesystems.size(), filesystems_container.size() - 12) + output_file("fs.lzo"),
         restores("fs.lzo", filesystems)},
        {"debrikk reads a container from a pipe",
         R"(cat packed.lzo | "$DEBRIKK" /dev/stdin restored.txt)", 0,
         decompressed(m, n) + output_file("restored.txt"), holds("restored.txt", data)},
        {"a stream of 4 GiB or more is too large",
         R"("$BRIKK" /dev/zero zero.lzo)", 5, kInputTooLarge, empty("zero.lzo")},
        {"a stream grows no further than the memory there is",
         R"("$BRIKK" /dev/zero zero.lzo)", 6, kOutOfMemory, empty("zero.lzo"), small_memory},
        {"brikk: the output is the file standard output goes to",
         R"("$BRIKK" data.txt same.lzo > same.lzo)", 3, "", holds("same.lzo", bytes_of(refused))},
        {"brikk: /dev/stdout redirected to a file",
         R"("$BRIKK" data.txt /dev/stdout > dev.lzo)", 3, "", holds("dev.lzo", bytes_of(refused))},
        {"brikk: /dev/stdout is a pipe",
         R"("$BRIKK" data.txt /dev/stdout)", 3, refused, nullptr},
        {"debrikk: the output is the file standard output goes to",
         R"("$DEBRIKK" packed.lzo same.txt > same.txt)", 3, "", holds("same.txt", bytes_of(refused))},
        {"debrikk: /proc/self/fd/1 redirected to a file",
         R"("$DEBRIKK" packed.lzo /proc/self/fd/1 > fd.txt)", 3, "", holds("fd.txt", bytes_of(refused))},
        {"debrikk: /dev/stdout is a pipe",
         R"("$DEBRIKK" packed.lzo /dev/stdout)", 3, refused, nullptr},
        {"brikk with standard output closed",
         R"("$BRIKK" data.txt closed.lzo >&-)", 0, "", restores("closed.lzo", data)},
        {"brikk with standard input and output closed: the output takes descriptor 1",
         R"("$BRIKK" data.txt closed2.lzo <&- >&-)", 0, "", restores("closed2.lzo", data)},
        {"debrikk with standard input and output closed",
         R"("$DEBRIKK" packed.lzo closed.txt <&- >&-)", 0, "", holds("closed.txt", data)},
        {"brikk: /dev/null as output and standard output",
         R"("$BRIKK" data.txt /dev/null > /dev/null)", 0, "", nullptr},
        {"debrikk: /dev/null as output and standard output",
         R"("$DEBRIKK" packed.lzo /dev/null > /dev/null)", 0, "", nullptr},
        {"brikk: file-size limit at the write",
         R"("$BRIKK" data.txt limited.lzo)", 4, "Error writing file limited.lzo\n", nullptr, small_files},
        {"brikk: file-size limit, a small output",
         R"("$BRIKK" small.txt limited.lzo)", 4, "Error writing file limited.lzo\n",
         holds("limited.lzo", Bytes(small_container.begin(), small_container.begin() + 100)), tiny_files},
        {"debrikk: file-size limit at the write",
         R"("$DEBRIKK" packed.lzo limited.txt)", 4, "Error writing file limited.txt\n", nullptr, small_files},
        {"debrikk: file-size limit, a small output",
         R"("$DEBRIKK" small.lzo limited.txt)", 4, "Error writing file limited.txt\n",
         holds("limited.txt", Bytes(small.begin(), small.begin() + 100)), tiny_files},
        {"a private input gives a private container and a private restored file",
         R"(umask 022 && "$BRIKK" secret.txt > /dev/null && "$DEBRIKK" secret.lzo secret.out)", 0,
         decompressed(m, n) + output_file("secret.out"),
         [](const ScratchFolder& f) {
             // The umask of 022 would allow 0644, so 0600 can only come from the input's mode.
             EXPECT_EQ(mode_of(f / "secret.lzo"), 0600u);
             EXPECT_EQ(mode_of(f / "secret.out"), 0600u);
         }},
        {"an executable's container is executable, and restores to a program that runs",
         R"(umask 022 && cp /bin/true prog && chmod 4755 prog && "$BRIKK" prog > /dev/null && "$DEBRIKK" prog.lzo back > /dev/null && ./back && echo ran)", 0,
         "ran\n",
         [](const ScratchFolder& f) {
             // The input is 04755; a set-user-ID bit carried over would show here as 04755.
             EXPECT_EQ(mode_of(f / "prog.lzo"), 0755u) << "never set-user-ID";
             EXPECT_EQ(mode_of(f / "back"), 0755u);
         }},
        {"a container copied without its mode restores as an ordinary file",
         R"(umask 022 && cat prog.lzo > plain.lzo && "$DEBRIKK" plain.lzo plain > /dev/null && ls -l plain | cut -c1-10)", 0,
         "-rw-r--r--\n", nullptr},
        {"an existing output keeps its own mode",
         R"(umask 022 && "$BRIKK" secret.txt shared.lzo)", 0,
         compressed(n, m) + output_file("shared.lzo"),
         [](const ScratchFolder& f) { EXPECT_EQ(mode_of(f / "shared.lzo"), 0644u); }},
        {"the umask still applies",
         R"(umask 077 && "$BRIKK" data.txt masked.lzo)", 0,
         compressed(n, m) + output_file("masked.lzo"),
         [](const ScratchFolder& f) { EXPECT_EQ(mode_of(f / "masked.lzo"), 0600u); }},
    };
    // clang-format on

    for (const ShellCase& c : cases) {
        // Names the row in every failure below, including those inside its check.
        SCOPED_TRACE(c.what);
        // Without a working limit the /dev/zero row would end like the one above it, with status 5
        // instead of 6.
        if (c.options.memory_limit && !kMemoryLimitsWork) {
            continue;
        }
        RunOptions options = c.options;
        // Set for each row, since most have default options and the scripts use relative file
        // names.
        options.folder = here;
        const Outcome run = run_program("/bin/sh", {"-c", c.script}, options);
        EXPECT_EQ(run.out, c.out);
        // Holds for the failing rows too: the programs' error messages are expected on standard
        // output, and a complaint from the shell itself would show up here.
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, c.status) << "signal " << run.signal;
        // Calling an empty std::function throws, so rows with nullptr must be skipped.
        if (c.check) {
            c.check(folder);
        }
    }
}

}  // namespace
}  // namespace brikk::test
