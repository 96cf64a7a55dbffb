// Each man page must list the two lines that differ between the programs with
// that program's own texts, so the page cannot drift from the build values.
#include "flasher/build_values.h"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string read_page(const char* name)
{
    std::ifstream file(std::string(MAN_DIR) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A message as a diagnostics entry shows it: bold, the whole line, no newline.
std::string entry(std::string_view message)
{
    message.remove_suffix(1);
    return "\\fB" + std::string(message) + "\\fR\n";
}

// A printf format as a diagnostics entry shows it: the text bold with each
// '-' as troff's minus, each conversion replaced by the next of `names` in
// italics, the whole line, no newline.
std::string entry(std::string_view format, std::initializer_list<const char*> names)
{
    std::string out;
    auto name = names.begin();
    bool bold = false;
    for (std::size_t i = 0; i < format.size() && format[i] != '\n'; ++i) {
        if (format[i] == '%') {
            i = format.find_first_of("sd", i);  // %s, %d, %lld
            out += "\\fI" + std::string(name == names.end() ? "?" : *name++);
            bold = false;
            continue;
        }
        if (!bold)
            out += "\\fB";
        bold = true;
        out += format[i] == '-' ? std::string("\\-") : std::string(1, format[i]);
    }
    return out + "\\fR\n";
}

// The section that starts with `.SH name`, up to the next one.
std::string section(const std::string& page, const std::string& name)
{
    const std::size_t start = page.find(".SH " + name + "\n");
    if (start == std::string::npos)
        return "";
    const std::size_t end = page.find("\n.SH ", start + 1);
    return page.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

struct Page {
    const char* label;
    const char* name;
    const flasher::BuildValues& values;
    const flasher::BuildValues& other;
};

void PrintTo(const Page& page, std::ostream* out)
{
    *out << page.name;
}

class ManPage : public testing::TestWithParam<Page> { };

TEST_P(ManPage, ListsItsOwnRetryAndGiveUpLines)
{
    const std::string page = read_page(GetParam().name);
    ASSERT_FALSE(page.empty()) << GetParam().name;
    EXPECT_NE(page.find(entry(GetParam().values.retry_message)), std::string::npos);
    EXPECT_NE(page.find(entry(GetParam().values.give_up_message)), std::string::npos);
    EXPECT_EQ(page.find(entry(GetParam().other.retry_message)), std::string::npos);
    EXPECT_EQ(page.find(entry(GetParam().other.give_up_message)), std::string::npos);
}

// The lines both programs print for the options, the interrupts and --each,
// as the program's own formats, each with a diagnostics entry of its own.
TEST_P(ManPage, ListsTheLinesOfTheOptionsAndInterrupts)
{
    const std::string page = read_page(GetParam().name);
    ASSERT_FALSE(page.empty()) << GetParam().name;
    const std::string entries[] = {
        entry("unknown option %s\n", {"option"}),
        entry("option --port needs a value\n", {}),
        entry("--each flashes every attached unit: it takes no --port and no serial\n", {}),
        entry("--each needs an image or erase after the options\n", {}),
        entry("--watch needs an image or erase after the options\n", {}),
        entry("no unit attached\n", {}),
        entry("no unit at %s; --list shows the attached units\n", {"location"}),
        entry("%s was taken as the serial; options go before the image or erase\n", {"option"}),
        entry("no unit with serial %s; --list shows the attached units\n", {"serial"}),
        entry("no unit with an empty serial; --list shows the attached units\n", {}),
        entry("firmware %s is empty or cut short: %lld bytes, not one page\n", {"image", "n"}),
        entry("firmware %s is not whole pages: %lld bytes left over\n", {"image", "n"}),
        entry("firmware %s: its size cannot be known before flashing\n", {"image"}),
        entry("more than one unit attached; choose one with --port or a serial (see --list)\n", {}),
        entry("serial %s matches more than one unit; choose one with --port (see --list)\n", {"serial"}),
        entry("interrupted while searching; the unit was not touched\n", {}),
        entry("interrupted after the erase; flash the unit again\n", {}),
        entry("interrupted after the erase; erase the unit again\n", {}),
        entry("interrupted after page %d; the unit holds part of the image, flash it again\n", {"n"}),
        entry("[%s] %s\n", {"location serial", "line"}),
        entry("%s: done\n", {"location serial"}),
        entry("%s: failed: %s\n", {"location serial", "reason"}),
        entry("%s: interrupted\n", {"location serial"}),
    };
    for (const std::string& expected : entries)
        EXPECT_TRUE(page.find(".TP\n" + expected) != std::string::npos ||
                    page.find(".TQ\n" + expected) != std::string::npos)
            << expected;
}

// The zip holds no other manual: the page points to the README beside it.
TEST(ManPage, WinusbPageNamesNoOtherManPage)
{
    const std::string see_also = section(read_page("flasher-winusb.1"), "\"SEE ALSO\"");
    ASSERT_FALSE(see_also.empty());
    EXPECT_FALSE(std::regex_search(see_also, std::regex(R"(\(\d\))"))) << see_also;
    EXPECT_NE(see_also.find("README.md"), std::string::npos) << see_also;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ManPage,
    testing::Values(Page{"libusb", "flasher-libusb.1", flasher::libusb_build_values, flasher::winusb_build_values},
                    Page{"winusb", "flasher-winusb.1", flasher::winusb_build_values, flasher::libusb_build_values}),
    [](const testing::TestParamInfo<Page>& page) { return std::string(page.param.label); });

}  // namespace
