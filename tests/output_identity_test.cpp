// SPDX-License-Identifier: GPL-2.0-or-later
// What open_output decides an existing output is, for each kind of output
// and each relation to the input or to the file standard output writes to:
// one row a case, each run in a child with standard output where the row
// puts it. A refused output must be left as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child.hpp"
#include "files.hpp"
#include "platform.hpp"
#include "scratch.hpp"

namespace brikk::test {
namespace {

namespace fs = std::filesystem;

const char* name_of(OutputOpen open) {
    switch (open) {
        case OutputOpen::opened:
            return "opened";
        case OutputOpen::failed:
            return "failed";
        case OutputOpen::in_use:
            return "in_use";
        case OutputOpen::is_input:
            return "is_input";
        case OutputOpen::is_standard_output:
            return "is_standard_output";
    }
    return "?";
}

struct Row {
    const char* what;
    const char* input;   // in the scratch folder, or an absolute path
    const char* output;  // likewise
    const char*
        standard_output;  // a file of the folder standard output goes to, or nullptr: /dev/null
    OutputOpen expected;
};

TEST(OutputIdentity, EachKindOfOutputIsToldFromTheInputAndFromStandardOutputsFile) {
    const ScratchFolder folder;
    const Bytes data = sample_text(5000);
    Bytes other = data;
    other[100] ^= 1;
    // The files each row finds: an output that opens is emptied.
    const auto lay_out = [&] {
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            fs::remove(entry.path());
        }
        write_file(folder / "input.txt", data);
        write_file(folder / "copy.txt", data);
        write_file(folder / "same_length.txt", other);
        write_file(folder / "same_length_copy.txt", other);
        write_file(folder / "shorter.txt", Bytes(data.begin(), data.begin() + 100));
        write_file(folder / "empty.txt", {});
        write_file(folder / "empty2.txt", {});
        fs::create_hard_link(folder / "input.txt", folder / "hard.txt");
        fs::create_symlink(folder / "input.txt", folder / "soft.txt");
    };

    // clang-format off
    const std::vector<Row> rows = {
        {"created by the run", "input.txt", "new.lzo", nullptr, OutputOpen::opened},
        {"another file, another length", "input.txt", "shorter.txt", nullptr, OutputOpen::opened},
        {"another file, the same length, other bytes", "input.txt", "same_length.txt", nullptr, OutputOpen::opened},
        {"the input by its own name", "input.txt", "input.txt", nullptr, OutputOpen::is_input},
        {"a hard link to the input", "input.txt", "hard.txt", nullptr, OutputOpen::is_input},
        {"a symbolic link to the input", "input.txt", "soft.txt", nullptr, OutputOpen::is_input},
        {"a copy of the input: its bytes cannot be told from the input's", "input.txt", "copy.txt", nullptr, OutputOpen::failed},
        {"a device the input is not", "input.txt", "/dev/null", nullptr, OutputOpen::opened},
        {"the device the input is", "/dev/zero", "/dev/zero", nullptr, OutputOpen::is_input},
        {"the file standard output goes to", "input.txt", "shorter.txt", "shorter.txt", OutputOpen::is_standard_output},
        {"standard output's file under another name", "input.txt", "/dev/stdout", "shorter.txt", OutputOpen::is_standard_output},
        {"both empty, other files: the byte added does not show", "input.txt", "empty.txt", "empty2.txt", OutputOpen::opened},
        {"both empty, one file: the byte added shows", "input.txt", "empty.txt", "empty.txt", OutputOpen::is_standard_output},
        // Where standard output's file cannot be opened again to be read
        // (the portable build has no /proc/self/fd), the byte added decides.
        {"standard output's bytes in another file", "input.txt", "same_length.txt", "same_length_copy.txt", kLinuxBuild ? OutputOpen::failed : OutputOpen::opened},
        {"standard output's file, another length", "input.txt", "shorter.txt", "copy.txt", OutputOpen::opened},
    };
    // clang-format on

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        lay_out();
        const auto path = [&](const char* name) {
            return name[0] == '/' ? fs::path(name) : folder / name;
        };
        const fs::path output = path(row.output);
        const bool regular = fs::is_regular_file(output);
        const Bytes before = regular ? read_file(output) : Bytes{};
        const ChildEnd end = in_child([&] {
            const std::string to =
                row.standard_output != nullptr ? path(row.standard_output).string() : "/dev/null";
            const int fd = open(to.c_str(), O_WRONLY | O_APPEND);
            child_check(fd >= 0 && dup2(fd, STDOUT_FILENO) == STDOUT_FILENO, "standard output");
            FileName input_name;
            FileName output_name;
            child_check(
                input_name.assign(path(row.input).string()) && output_name.assign(output.string()),
                "names");
            const Input input = open_input(input_name);
            child_check(static_cast<bool>(input), "the input opens");
            Descriptor opened;
            bool holds_earlier = false;
            const OutputOpen got = open_output(output_name, 0644, input, opened, holds_earlier);
            child_check(got == row.expected,
                        std::string("decided ") + name_of(got) + ", not " + name_of(row.expected));
            child_check(static_cast<bool>(opened) == (got == OutputOpen::opened),
                        "a descriptor exactly when opened");
        });
        report_child_failures(end);
        if (regular) {
            EXPECT_EQ(read_file(output), before) << "opening or refusing it leaves it as it was";
        }
    }
}

}  // namespace
}  // namespace brikk::test
