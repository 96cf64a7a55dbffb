#include "flasher/command_line.h"
#include "tests/support/argv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    std::vector<std::string> args;  // after the program's name
    bool erase_only;
    bool erase_all;
    const char* image;   // nullptr: none
    const char* serial;  // nullptr: none
};

std::string show(const char* text)
{
    return text ? std::string(1, '\'').append(text).append(1, '\'') : std::string("none");
}

TEST(CommandLine, ReadsEveryForm)
{
    const Case cases[] = {
        {{"fw.bin"}, false, false, "fw.bin", nullptr},
        {{"fw.bin", "all"}, false, true, "fw.bin", nullptr},
        {{"fw.bin", "B2"}, false, false, "fw.bin", "B2"},
        {{"fw.bin", "all", "B2"}, false, true, "fw.bin", "B2"},
        {{"fw.bin", "all", "B2", "extra", "more"}, false, true, "fw.bin", "B2"},
        {{"fw.bin", "B2", "all"}, false, false, "fw.bin", "B2"},
        {{"fw.bin", ""}, false, false, "fw.bin", ""},
        {{"fw.bin", "all", ""}, false, true, "fw.bin", ""},
        {{"fw.bin", "ALL"}, false, false, "fw.bin", "ALL"},
        {{"fw.bin", "all "}, false, false, "fw.bin", "all "},
        {{"erase"}, true, false, nullptr, nullptr},
        {{"erase", "all"}, true, true, nullptr, nullptr},
        {{"erase", "B2"}, true, false, nullptr, "B2"},
        {{"erase", "all", "B2"}, true, true, nullptr, "B2"},
        {{"Erase"}, false, false, "Erase", nullptr},
        {{"./erase"}, false, false, "./erase", nullptr},
        {{"erase "}, false, false, "erase ", nullptr},
    };
    for (const Case& c : cases) {
        Argv argv = program_argv(c.args);
        const CommandLine line = parse_command_line(argv.argc(), argv.argv());
        const std::string where = "arguments: " + testing::PrintToString(c.args);
        EXPECT_EQ(line.erase_only, c.erase_only) << where;
        EXPECT_EQ(line.erase_all, c.erase_all) << where;
        EXPECT_EQ(show(line.image_path), show(c.image)) << where;
        EXPECT_EQ(show(line.serial), show(c.serial)) << where;
    }
}

} // namespace
