// SPDX-License-Identifier: GPL-2.0-or-later
// Unit tests of the default output name and the name fields.
#include <gtest/gtest.h>

#include <string>

#include "output_name.hpp"

namespace brikk {
namespace {

// Runs inputs through default_output_name and compares the resulting text, with a refusal turned
// into a marker string so that one comparison covers both outcomes. The 255-character limit of
// FileName is checked at its edge, alone and through derived names.
std::string derived(const std::string& input) {
    FileName in;
    FileName out;
    EXPECT_TRUE(in.assign(input));
    if (!default_output_name(in, out)) {
        return "<too long>";
    }
    return std::string(out.view());
}

TEST(DefaultOutputName, CutsTheFileNameAtItsFirstDotAndKeepsTheFolder) {
    const struct {
        const char* input;
        const char* output;
    } cases[] = {
        {"readme.txt", "readme.lzo"},
        {"readme", "readme.lzo"},
        {"archive.tar.gz", "archive.lzo"},
        {"./readme.txt", "./readme.lzo"},
        {"../data.txt", "../data.lzo"},
        {"dir.old/readme", "dir.old/readme.lzo"},
        {"sub/notes.v2.txt", "sub/notes.lzo"},
        {".hidden", ".hidden.lzo"},
        {"..hidden.txt", "..hidden.lzo"},
        {"/abs/dir.d/x.lzo", "/abs/dir.d/x.lzo"},
        {"x.lzo", "x.lzo"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(derived(c.input), c.output) << "input " << c.input;
    }
}

TEST(FileNames, HoldAtMost255Characters) {
    FileName name;
    EXPECT_TRUE(name.assign(std::string(255, 'a')));
    EXPECT_EQ(name.view().size(), 255u);
    EXPECT_FALSE(name.assign(std::string(256, 'a')));
    // The refused assign also drops the 255 characters held before, so a failed name cannot be
    // mistaken for the old one.
    EXPECT_TRUE(name.empty());
}

TEST(DefaultOutputName, RefusesADerivedNameOver255Characters) {
    // 251 characters and the four of .lzo make exactly 255; one more makes 256 and is refused.
    EXPECT_EQ(derived(std::string(251, 'a')), std::string(251, 'a') + ".lzo");
    EXPECT_EQ(derived(std::string(252, 'a')), "<too long>");
    // The extension that is cut away makes room.
    EXPECT_EQ(derived(std::string(251, 'a') + ".txt"), std::string(251, 'a') + ".lzo");
}

}  // namespace
}  // namespace brikk
