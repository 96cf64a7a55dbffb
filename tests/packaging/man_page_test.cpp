// Each man page must list the two lines that differ between the programs with
// that program's own texts, so the page cannot drift from the build values.
#include "flasher/build_values.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string read_page(const char* name) {
    std::ifstream file(std::string(MAN_DIR) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A message as a diagnostics entry shows it: bold, the whole line, no newline.
std::string entry(std::string_view message) {
    message.remove_suffix(1);
    return "\\fB" + std::string(message) + "\\fR\n";
}

struct Page {
    const char* label;
    const char* name;
    const BuildValues& values;
    const BuildValues& other;
};

void PrintTo(const Page& page, std::ostream* out) { *out << page.name; }

class ManPage : public testing::TestWithParam<Page> {};

TEST_P(ManPage, ListsItsOwnRetryAndGiveUpLines) {
    const std::string page = read_page(GetParam().name);
    ASSERT_FALSE(page.empty()) << GetParam().name;
    EXPECT_NE(page.find(entry(GetParam().values.retry_message)), std::string::npos);
    EXPECT_NE(page.find(entry(GetParam().values.give_up_message)), std::string::npos);
    EXPECT_EQ(page.find(entry(GetParam().other.retry_message)), std::string::npos);
    EXPECT_EQ(page.find(entry(GetParam().other.give_up_message)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Programs, ManPage,
                         testing::Values(Page{"libusb", "flasher-libusb.1", libusb_build_values, winusb_build_values},
                                         Page{"winusb", "flasher-winusb.1", winusb_build_values, libusb_build_values}),
                         [](const testing::TestParamInfo<Page>& page) { return std::string(page.param.label); });

}  // namespace
