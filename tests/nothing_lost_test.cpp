// SPDX-License-Identifier: GPL-2.0-or-later
// Every failing ending that can be provoked here, for both programs: the
// inputs stay byte-identical, and the output is absent (failures before it is
// opened), empty, or a strict prefix of a complete result after a failed
// write; never a whole result behind a failure status. A run that fails
// before it has a result leaves an existing output as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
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
    write_file(folder / "short.lzo", Bytes(container.begin(), container.begin() + 11));
    write_file(folder / "bare.lzo", Bytes(container.begin(), container.begin() + 12));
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
    RunOptions no_library = in_folder(here);
    no_library.preload = FAILING_LZO_INIT;
    const char* const brikk = BRIKK_PROGRAM;
    const char* const debrikk = DEBRIKK_PROGRAM;
    const std::string writing = "Error writing file /dev/full\n";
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
        {"brikk: the library fails to initialise", brikk, {"data.txt", "out.lzo"}, "out.lzo", 7, Left::empty, no_library, kInitFailed},
        {"brikk: allocation fails", brikk, {"zeros.bin", "out.lzo"}, "out.lzo", 6, Left::empty, small_memory, kOutOfMemory},
        // Files under /sys report a size of a page and hold less.
        {"brikk: short read", brikk, {sys_file, "out.lzo"}, "out.lzo", 5, Left::empty, {}, kInputError},
        {"brikk: write fails part way", brikk, {"data.txt", "out.lzo"}, "out.lzo", 4, Left::prefix, small_files},
        {"brikk: full device, found at the write", brikk, {"data.txt", "/dev/full"}, "/dev/full", 4, Left::not_a_file, {}, writing},
        // A small container sits in the stream's buffer until the close.
        {"brikk: full device, a small output", brikk, {"small.txt", "/dev/full"}, "/dev/full", 4, Left::not_a_file, {}, writing},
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
        {"debrikk: the library fails to initialise", debrikk, {"packed.lzo", "out.bin"}, "out.bin", 7, Left::empty, no_library, kInitFailed},
        {"debrikk: not a container", debrikk, {"data.txt", "out.bin"}, "out.bin", 5, Left::empty},
        // The container is left byte for byte as it was (the snapshot below).
        {"debrikk: the names swapped", debrikk, {"data.txt", "packed.lzo"}, "packed.lzo", 5, Left::not_a_file, {}, kInputError},
        {"debrikk: a header cut short", debrikk, {"short.lzo", "out.bin"}, "out.bin", 5, Left::empty, {}, kInputError},
        {"debrikk: a header and no payload", debrikk, {"bare.lzo", "out.bin"}, "out.bin", 5, Left::empty, {}, kInputError},
        {"debrikk: allocation fails", debrikk, {"huge.lzo", "out.bin"}, "out.bin", 6, Left::empty, small_memory, kOutOfMemory},
        {"debrikk: sizes too large to allocate, before the payload is read", debrikk, {"huge100.lzo", "out.bin"}, "out.bin", 6, Left::empty, gigabyte, kOutOfMemory},
        {"debrikk: payload cut short", debrikk, {"cut.lzo", "out.bin"}, "out.bin", 8, Left::empty},
        {"debrikk: write fails part way", debrikk, {"packed.lzo", "out.bin"}, "out.bin", 4, Left::prefix, small_files},
        {"debrikk: full device, found at the write", debrikk, {"packed.lzo", "/dev/full"}, "/dev/full", 4, Left::not_a_file, {}, writing},
        {"debrikk: full device, a small output", debrikk, {"small.lzo", "/dev/full"}, "/dev/full", 4, Left::not_a_file, {}, writing},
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

        // A run that fails before it has a result leaves a file that was
        // there as it was.
        if (c.left == Left::empty && c.status != 0 && created) {
            SCOPED_TRACE("over an existing output");
            const Bytes earlier = sample_text(3000);
            write_file(output, earlier);
            const Outcome run = run_program(c.program, c.args, c.options);
            EXPECT_EQ(run.status, c.status) << run.out;
            EXPECT_TRUE(read_file(output) == earlier) << "the existing output changed";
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

// The views that show one file under two names with other device and inode
// numbers, or other metadata: the kernel's overlay, the same with metacopy
// (a chmod through the merged name copies up the metadata only, the data
// stays in the lower file), fuse-overlayfs (rootless containers' overlay)
// and bindfs. Each mounted in `folder`, or nothing where it cannot be.
struct View {
    const char* name;
    bool stacked;  // lower/, upper/ and merged/; else src/ shown at view/
    std::function<std::unique_ptr<void, void (*)(void*)>(const fs::path&)> mount;
};

template <class Mount>
std::unique_ptr<void, void (*)(void*)> if_mounted(std::unique_ptr<Mount> mount) {
    if (!mount->mounted()) {
        return {nullptr, [](void*) {}};
    }
    return {mount.release(), [](void* m) { delete static_cast<Mount*>(m); }};
}

const View kViews[] = {
    {"overlay", true,
     [](const fs::path& f) { return if_mounted(std::make_unique<StackedFileSystem>(f)); }},
    {"overlay with metacopy", true,
     [](const fs::path& f) {
         return if_mounted(std::make_unique<StackedFileSystem>(f, ",metacopy=on,redirect_dir=on"));
     }},
    {"fuse-overlayfs", true,
     [](const fs::path& f) {
         return if_mounted(std::make_unique<CommandMount>(
             f / "merged",
             "fuse-overlayfs -o " + overlay_layers(f) + " '" + (f / "merged").string() + "'"));
     }},
    {"bindfs", false,
     [](const fs::path& f) {
         fs::create_directories(f / "src");
         return if_mounted(std::make_unique<CommandMount>(
             f / "view", "bindfs '" + (f / "src").string() + "' '" + (f / "view").string() + "'"));
     }},
};

// Whether two names show one device and inode.
bool one_inode(const fs::path& a, const fs::path& b) {
    struct stat sa {};
    struct stat sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

TEST(NothingLost, ASecondNameThroughAnyViewIsRefusedLikeAnyOther) {
    SKIP_IN_PORTABLE_BUILD("stacked and FUSE file systems");
    // Through each view the same file may show another device, inode,
    // length or times under each name; it is still the input (or what
    // standard output writes to), and is refused untouched. Where both
    // names show one device and inode it is said to be the input; where
    // only its bytes show it, the run cannot tell it from a copy, and says
    // that the output cannot be opened.
    const Bytes data = sample_text(300 * kKiB);
    const Bytes container = make_container(data);
    const char* const brikk = BRIKK_PROGRAM;
    const char* const debrikk = DEBRIKK_PROGRAM;
    struct TwoNames {
        const char* program;
        std::string input;
        std::string output;
        std::string kept;  // the file whose bytes must not change
    };
    for (const View& view : kViews) {
        SCOPED_TRACE(view.name);
        ScratchFolder folder;
        // The files are made before the view is mounted: a FUSE view may
        // not show what is added under it later.
        for (const char* part : {"lower", "upper", "src"}) {
            fs::create_directories(folder / part);
        }
        if (view.stacked) {
            for (const char* name : {"up", "low", "copied", "meta"}) {
                const std::string layer = std::string(name) == "up" ? "upper/" : "lower/";
                write_file(folder / (layer + name + ".txt"), data);
                write_file(folder / (layer + name + ".lzo"), container);
            }
        } else {
            write_file(folder / "src/data.txt", data);
            write_file(folder / "src/data.lzo", container);
        }
        const auto mounted = view.mount(folder.path());
        if (!mounted) {
            std::cout << "rows skipped: cannot mount " << view.name << " here\n";
            continue;
        }
        std::vector<TwoNames> cases;
        const auto both_ways = [&](const char* program, const std::string& a, const std::string& b,
                                   const std::string& kept) {
            cases.push_back({program, a, b, kept});
            cases.push_back({program, b, a, kept});
        };
        if (view.stacked) {
            // Opening for writing through the merged name copies it up;
            // a chmod through it copies up the metadata (with metacopy, only
            // that).
            for (const char* ext : {".txt", ".lzo"}) {
                std::FILE* copy_up =
                    std::fopen((folder / (std::string("merged/copied") + ext)).c_str(), "r+b");
                ASSERT_NE(copy_up, nullptr);
                (void)std::fclose(copy_up);
                fs::permissions(folder / (std::string("merged/meta") + ext),
                                fs::perms::owner_read | fs::perms::owner_write);
            }
            for (const auto& [program, ext] :
                 {std::pair{brikk, ".txt"}, std::pair{debrikk, ".lzo"}}) {
                const std::string e = ext;
                both_ways(program, "upper/up" + e, "merged/up" + e, "upper/up" + e);
                both_ways(program, "lower/low" + e, "merged/low" + e, "lower/low" + e);
                both_ways(program, "upper/copied" + e, "merged/copied" + e, "upper/copied" + e);
                both_ways(program, "lower/meta" + e, "merged/meta" + e, "lower/meta" + e);
            }
        } else {
            both_ways(brikk, "src/data.txt", "view/data.txt", "src/data.txt");
            both_ways(debrikk, "src/data.lzo", "view/data.lzo", "src/data.lzo");
        }
        const std::string here = folder.path().string();
        for (const TwoNames& c : cases) {
            SCOPED_TRACE(std::string(c.program) + " " + c.input + " " + c.output);
            const Bytes before = read_file(folder / c.kept);
            const Outcome outcome = run_program(c.program, {c.input, c.output}, in_folder(here));
            EXPECT_EQ(outcome.status, 3);
            EXPECT_EQ(outcome.out, one_inode(folder / c.input, folder / c.output)
                                       ? kOutputIsInput
                                       : kCannotOpenOutput);
            EXPECT_TRUE(read_file(folder / c.kept) == before);
        }
        if (view.stacked) {
            EXPECT_FALSE(fs::exists(folder / "upper/low.txt")) << "copied up by a refused run";
        }

        // Standard output appended to one name of a log, the output its
        // other name: empty, and holding lines of an earlier run.
        const std::string a = view.stacked ? "upper/log" : "src/log";
        const std::string b = view.stacked ? "merged/log" : "view/log";
        for (const bool empty : {true, false}) {
            for (const auto* program : {brikk, debrikk}) {
                for (const auto& [to, out] : {std::pair{a, b}, std::pair{b, a}}) {
                    SCOPED_TRACE(::testing::Message() << program << " >> " << to << ", output "
                                                      << out << (empty ? ", empty" : ""));
                    if (empty && to == b && std::string(view.name) == "fuse-overlayfs") {
                        // The kernel trusts its own length of a file that a
                        // FUSE daemon serves with its write cache: a byte
                        // added through the other name does not show there.
                        std::cout << "row not checked (goes unseen, as the README says): "
                                  << view.name << ", empty, standard output to " << to << '\n';
                        continue;
                    }
                    const Bytes earlier = empty ? Bytes{} : bytes_of("an earlier run's line\n");
                    write_file(folder / b, earlier);
                    const std::string input =
                        view.stacked ? (program == brikk ? "upper/up.txt" : "upper/up.lzo")
                                     : (program == brikk ? "src/data.txt" : "src/data.lzo");
                    std::string command = std::string("exec '") + program + "' " + input;
                    command.append(" ").append(out).append(" >> ").append(to);
                    const Outcome outcome =
                        run_program("/bin/sh", {"-c", command}, in_folder(here));
                    EXPECT_EQ(outcome.status, 3);
                    Bytes expected = earlier;
                    // An empty log is told by a byte added to the output;
                    // one with lines only by its bytes, like a copy's.
                    const Bytes message = bytes_of(empty || one_inode(folder / a, folder / b)
                                                       ? kOutputIsStandardOutput
                                                       : kCannotOpenOutput);
                    expected.insert(expected.end(), message.begin(), message.end());
                    EXPECT_TRUE(read_file(folder / a) == expected)
                        << "the log holds " << read_file(folder / a).size() << " bytes";
                }
            }
        }
    }
}

TEST(NothingLost, ASignalDuringTheStandardOutputCheckLeavesTheOutputAsItWas) {
    // An existing empty output, standard output to an empty file: whether
    // they are one file is asked by growing the output a byte and cutting
    // it back. A signal sent as the first cut is made (strace injects it)
    // waits until the output is as it was, then ends the run.
    if (std::system("command -v strace > /dev/null") != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    ScratchFolder folder;
    const Bytes data = sample_text(20 * kKiB);
    write_file(folder / "data.txt", data);
    write_file(folder / "packed.lzo", make_container(data));
    const std::string here = folder.path().string();
    for (const auto& [program, input] :
         {std::pair{BRIKK_PROGRAM, "data.txt"}, std::pair{DEBRIKK_PROGRAM, "packed.lzo"}}) {
        SCOPED_TRACE(program);
        write_file(folder / "out", {});
        write_file(folder / "log", {});
        const std::string command = std::string(
                                        "exec strace -o /dev/null -e trace=ftruncate "
                                        "-e inject=ftruncate:signal=SIGINT:when=1 '") +
                                    program + "' " + input + " out > log";
        const Outcome outcome = run_program("/bin/sh", {"-c", command}, in_folder(here));
        EXPECT_EQ(outcome.signal, SIGINT) << outcome.status << outcome.err;
        EXPECT_EQ(fs::file_size(folder / "out"), 0u);
        EXPECT_EQ(fs::file_size(folder / "log"), 0u);
    }
}

TEST(NothingLost, ARunInAContainersFileSystemIsNeverRefused) {
    // A container's root is an overlay: outputs and logs made there, fresh
    // or existing and empty, next to inputs of either layer, are other
    // files whatever their numbers and times show. Each row runs often
    // enough to meet two files made in one clock tick; the same rows run
    // on a plain folder.
    const Bytes data = sample_text(45 * kKiB);
    const Bytes container = make_container(data);
    ScratchFolder folder;
    const StackedFileSystem stacked(folder / "stack");
    const SmallFileSystem memory(folder / "memory", "1m");
    const struct {
        const char* where;
        bool mounted;
    } places[] = {{"plain", true}, {"stack/merged", stacked.mounted()}};
    fs::create_directories(folder / "plain");
    const struct {
        const char* what;
        const char* program;
        const char* input;  // in the place, or "lower:" for the overlay's lower layer
        const char* output;
        const char* log;
        bool append;
        bool existing;  // output and log exist, empty
    } rows[] = {
        // clang-format off
        {"brikk, fresh output and log", BRIKK_PROGRAM, "in.h", "out.lzo", "log", false, false},
        {"brikk, log appended to", BRIKK_PROGRAM, "in.h", "out.lzo", "log", true, false},
        {"brikk, existing empty output and log", BRIKK_PROGRAM, "in.h", "out.lzo", "log", false, true},
        {"brikk, log on a tmpfs", BRIKK_PROGRAM, "in.h", "out.lzo", "memory/log", false, false},
        {"brikk, input in the lower layer", BRIKK_PROGRAM, "lower:in.h", "out.lzo", "log", false, false},
        {"debrikk, fresh output and log", DEBRIKK_PROGRAM, "in.lzo", "out.h", "log", false, false},
        {"debrikk, log appended to", DEBRIKK_PROGRAM, "in.lzo", "out.h", "log", true, false},
        {"debrikk, existing empty output and log", DEBRIKK_PROGRAM, "in.lzo", "out.h", "log", false, true},
        {"debrikk, log on a tmpfs", DEBRIKK_PROGRAM, "in.lzo", "out.h", "memory/log", false, false},
        {"debrikk, input in the lower layer", DEBRIKK_PROGRAM, "lower:in.lzo", "out.h", "log", false, false},
        // clang-format on
    };
    constexpr int kRuns = 50;
    write_file(folder / "stack/lower/in.h", data);
    write_file(folder / "stack/lower/in.lzo", container);
    for (const auto& place : places) {
        if (!place.mounted) {
            std::cout << "rows skipped: cannot mount an overlay here\n";
            continue;
        }
        const fs::path at = folder / place.where;
        write_file(at / "in.h", data);
        write_file(at / "in.lzo", container);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(place.where) + ": " + row.what);
            const bool on_memory = std::string(row.log).starts_with("memory/");
            if (on_memory && !memory.mounted()) {
                std::cout << "row skipped: cannot mount a tmpfs here\n";
                continue;
            }
            std::string input = row.input;
            if (input.starts_with("lower:")) {
                if (!std::string(place.where).starts_with("stack")) {
                    continue;  // a plain folder has no layers
                }
                input = input.substr(6);  // the merged name of a lower file
            }
            const fs::path log = on_memory ? folder / row.log : at / row.log;
            const std::string command = std::string("exec '") + row.program + "' " + input + " " +
                                        row.output + (row.append ? " >> '" : " > '") +
                                        log.string() + "'";
            int refused = 0;
            for (int run = 0; run < kRuns; ++run) {
                fs::remove(at / row.output);
                fs::remove(log);
                if (row.existing) {
                    write_file(at / row.output, {});
                    write_file(log, {});
                }
                const Outcome outcome =
                    run_program("/bin/sh", {"-c", command}, in_folder(at.string()));
                if (outcome.status != 0) {
                    ++refused;
                    continue;
                }
                EXPECT_TRUE(read_file(at / row.output) ==
                            (row.program == std::string(BRIKK_PROGRAM) ? container : data));
            }
            EXPECT_EQ(refused, 0) << "of " << kRuns << " runs";
        }
    }
}

TEST(NothingLost, AnOutputIsTheInputOnlyWhenOneFileShowsInBoth) {
    // On a plain file system: a distinct file of the input's length with
    // other bytes is an output like any other; one with the same bytes (a
    // copy) cannot be told from the input seen twice, and is refused
    // untouched as an output that cannot be opened, not as the input; so is
    // one of the input's length that cannot be read back.
    ScratchFolder folder;
    const Bytes data = sample_text(64 * kKiB);
    Bytes other = data;
    other[other.size() / 2] ^= 0xFF;
    write_file(folder / "data.txt", data);
    const std::string here = folder.path().string();
    const struct {
        const char* what;
        Bytes existing;
        int status;
        std::string out;
    } cases[] = {
        {"same length, other bytes", other, 0, ""},
        {"same length and bytes", data, 3, kCannotOpenOutput},
        {"empty", {}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(folder / "out.lzo", c.existing);
        const Outcome outcome =
            run_program(BRIKK_PROGRAM, {"data.txt", "out.lzo"}, in_folder(here));
        EXPECT_EQ(outcome.status, c.status) << outcome.out;
        if (c.status != 0) {
            EXPECT_EQ(outcome.out, c.out);
            EXPECT_TRUE(read_file(folder / "out.lzo") == c.existing);
        } else {
            EXPECT_TRUE(read_file(folder / "out.lzo") == make_container(data));
        }
    }
    // Write-only, of the input's length: it cannot be read back.
    RunOptions as_nobody = in_folder(here);
    as_nobody.user = kNobody;
    const std::string brikk_copy = copy_for_another_user(BRIKK_PROGRAM, folder.path());
    fs::permissions(folder.path(), fs::perms::all);
    fs::permissions(folder / "data.txt", fs::perms::all);
    write_file(folder / "out.lzo", other);
    fs::permissions(folder / "out.lzo",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
    const Outcome outcome = run_program(brikk_copy, {"data.txt", "out.lzo"}, as_nobody);
    EXPECT_EQ(outcome.status, 3);
    EXPECT_EQ(outcome.out, kCannotOpenOutput);
    fs::permissions(folder / "out.lzo", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(read_file(folder / "out.lzo") == other);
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

// The full path of `command` on PATH, or nothing.
std::optional<std::string> on_path(const std::string& command) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const fs::path candidate = fs::path(folders.substr(start, end - start)) / command;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        start = end + 1;
    }
    return std::nullopt;
}

// The system calls a run under strace (with `environment` set) makes, in
// order, each with how many of that name came before it and itself
// (strace's count for when=), from the first that names `from` on: what the
// loader does before the program starts is left out, and so is the middle
// of a row of calls of one name (the guard's dispositions, set one signal a
// call, with the signals held).
std::vector<std::pair<std::string, int>> calls_of(const std::string& strace,
                                                  const std::string& environment,
                                                  const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const RunOptions& options, const fs::path& log,
                                                  const std::string& from) {
    std::vector<std::string> traced = {"-qq", "-E", environment, "-o", log.string(), program};
    traced.insert(traced.end(), args.begin(), args.end());
    const Outcome run = run_program(strace, traced, options);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::pair<std::string, int>> calls;
    std::map<std::string, int> seen;
    std::ifstream lines(log);
    bool started = false;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t open = line.find('(');
        if (open == std::string::npos || line.starts_with("+++") || line.starts_with("---")) {
            continue;
        }
        const std::string name = line.substr(0, open);
        const int count = ++seen[name];
        started = started || (name != "execve" && line.find('"' + from) != std::string::npos);
        if (!started) {
            continue;
        }
        // Of a row of one name, its first and its last.
        if (calls.size() >= 2 && calls.back().first == name &&
            calls[calls.size() - 2].first == name) {
            calls.back().second = count;
        } else {
            calls.emplace_back(name, count);
        }
    }
    return calls;
}

TEST(NothingLost, ASignalAtAnySystemCallLeavesTheOutputAsItWasEmptyOrComplete) {
    // SIGTERM at each system call of a run, one run a call (strace's
    // injection): the run ends with status 0 and the result, or by the
    // signal with the output as it was, empty, or complete (once it was
    // complete: the close, the last message); never anything else. Where
    // the caller blocked SIGTERM, it changes nothing: status 0, the result.
    const auto strace = on_path("strace");
    if (!strace) {
        GTEST_SKIP() << "strace is not installed";
    }
    ScratchFolder folder;
    const std::string here = folder.path().string();
    const Bytes small = sample_text(40 * kKiB);
    const Bytes large = mixed_data(8 * kMiB);  // written in place on Linux
    const Bytes earlier = sample_text(3000, 7);
    write_file(folder / "small.txt", small);
    write_file(folder / "small.lzo", make_container(small));
    write_file(folder / "large.bin", large);
    write_file(folder / "large.lzo", make_container(large));
    const struct {
        const char* what;
        const char* program;
        const char* input;
        Bytes result;
        bool existing;  // over an existing output
        bool blocked;   // the caller blocked SIGTERM
    } runs[] = {
        // clang-format off
        {"brikk, small, a new output", BRIKK_PROGRAM, "small.txt", make_container(small), false, false},
        {"brikk, small, an existing output", BRIKK_PROGRAM, "small.txt", make_container(small), true, false},
        {"debrikk, small, a new output", DEBRIKK_PROGRAM, "small.lzo", small, false, false},
        {"debrikk, small, an existing output", DEBRIKK_PROGRAM, "small.lzo", small, true, false},
        {"brikk, in place, an existing output", BRIKK_PROGRAM, "large.bin", make_container(large), true, false},
        {"debrikk, in place, an existing output", DEBRIKK_PROGRAM, "large.lzo", large, true, false},
        {"brikk, small, SIGTERM blocked", BRIKK_PROGRAM, "small.txt", make_container(small), true, true},
        {"debrikk, small, SIGTERM blocked", DEBRIKK_PROGRAM, "small.lzo", small, true, true},
        // clang-format on
    };
    const fs::path output = folder / "out";
    // LeakSanitizer cannot stop the program's threads under a tracer, and
    // aborts the run at its exit: the sanitizer builds' runs go without it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string no_leak_check =
        "ASAN_OPTIONS=" + std::string(asan != nullptr && *asan != '\0' ? asan : "") +
        (asan != nullptr && *asan != '\0' ? ":" : "") + "detect_leaks=0";
    for (const auto& r : runs) {
        SCOPED_TRACE(r.what);
        RunOptions options = in_folder(here);
        if (r.blocked) {
            options.blocked_signals = {SIGTERM};
        }
        const auto fresh_output = [&] {
            fs::remove(output);
            if (r.existing) {
                write_file(output, earlier);
            }
        };
        fresh_output();
        const auto calls = calls_of(*strace, no_leak_check, r.program, {r.input, "out"}, options,
                                    folder / "calls.log", r.input);
        ASSERT_GT(calls.size(), 5u);
        int ended_by_signal = 0;
        for (const auto& [name, count] : calls) {
            SCOPED_TRACE(name + " #" + std::to_string(count));
            fresh_output();
            const Outcome run = run_program(
                *strace,
                {"-qq", "-E", no_leak_check, "-o", "/dev/null", "-e", "trace=" + name, "-e",
                 "inject=" + name + ":signal=SIGTERM:when=" + std::to_string(count), r.program,
                 r.input, "out"},
                options);
            // A new output the run had not made yet is as it was: absent.
            const bool absent = !fs::exists(output);
            EXPECT_FALSE(absent && r.existing) << "the existing output is gone";
            const Bytes left = absent ? Bytes{} : read_file(output);
            if (run.status == 0) {
                EXPECT_TRUE(left == r.result) << "status 0 with another output";
                continue;
            }
            ++ended_by_signal;
            EXPECT_FALSE(r.blocked) << "a blocked signal ended the run: " << run.status << run.out;
            EXPECT_EQ(run.signal, SIGTERM) << "exit status " << run.status << ": " << run.out;
            EXPECT_TRUE(left.empty() || left == r.result || (r.existing && left == earlier))
                << "left " << left.size() << " bytes";
        }
        if (!r.blocked) {
            EXPECT_GT(ended_by_signal, 0) << "no injected signal ended a run";
        }
    }
}

// The bytes a slow disk's log says were written to it.
std::uint64_t bytes_taken(const fs::path& log) {
    std::ifstream lines(log);
    std::uint64_t total = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    while (lines >> offset >> length) {
        total += length;
    }
    return total;
}

TEST(NothingLost, ASignalEndsARunWhoseOutputGoesToASlowDiskWithinAStep) {
    // An output written from memory goes out a step (1 MiB) at a time, with
    // a look for a waiting signal before each: on a disk that takes 2 MiB a
    // second (a FUSE file system of the test's own, tests/slow_fuse.py), a
    // SIGTERM sent while 16 MiB go out ends the run after at most the step
    // under way and one more, its output empty, not after the whole write.
    if (std::system("/usr/bin/python3 -c 'import fusepy' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-fusepy is not installed";
    }
    ScratchFolder folder;
    fs::create_directories(folder / "disk");
    const fs::path log = folder / "taken.log";
    const CommandMount slow(folder / "slow", std::string("/usr/bin/python3 '") + SLOW_FUSE + "' '" +
                                                 (folder / "disk").string() + "' '" +
                                                 (folder / "slow").string() + "' 2097152 '" +
                                                 log.string() + "'");
    if (!slow.mounted()) {
        GTEST_SKIP() << "cannot mount a FUSE file system here";
    }
    constexpr std::uint64_t kStep = 1 * kMiB;
    const Bytes data = mixed_data(16 * kMiB);
    write_file(folder / "data.bin", data);
    write_file(folder / "data.lzo", make_container(data));
    const struct {
        const char* program;
        const char* input;
    } programs[] = {{BRIKK_PROGRAM, "data.bin"}, {DEBRIKK_PROGRAM, "data.lzo"}};
    for (const auto& p : programs) {
        SCOPED_TRACE(p.program);
        fs::remove(log);
        const Running child =
            start_program(p.program, {p.input, "slow/out"}, in_folder(folder.path().string()));
        // Sent once a step is on the disk (within 30 s, or never).
        std::uint64_t when_sent = 0;
        for (int look = 0; look < 3000 && when_sent < kStep; ++look) {
            usleep(10000);
            when_sent = bytes_taken(log);
        }
        kill(child.pid, SIGTERM);
        const Outcome run = wait_for(child);
        EXPECT_EQ(run.signal, SIGTERM) << "exit status " << run.status << ": " << run.out;
        EXPECT_GE(when_sent, kStep);
        EXPECT_LE(bytes_taken(log), when_sent + 2 * kStep) << "went on writing after the signal";
        EXPECT_EQ(fs::file_size(folder / "disk/out"), 0u);
    }
}

}  // namespace
}  // namespace brikk::test
