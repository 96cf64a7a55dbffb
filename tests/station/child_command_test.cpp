// A unit's child's command line, from the station's command line read once:
// the name the station was started by, the unit's port, --strict when given,
// then the station's words from the image on, the image the station's copy
// when it made one. Options the children get otherwise (--report, by their
// environment) or must not get (--each, --watch, --count) are left out.
#include "station/child_command.h"

#include "flasher/command_line.h"
#include "station/spawn.h"
#include "tests/support/argv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ChildCase {
    const char* name;
    std::vector<std::string> station;  // the station's arguments after its name
    const char* copy;                  // the image copy's path; empty: none
    std::vector<std::string> child;    // the child's whole command line
};

void PrintTo(const ChildCase& c, std::ostream* out)
{
    *out << c.name;
}

class ChildCommandLine : public testing::TestWithParam<ChildCase> { };

TEST_P(ChildCommandLine, FromTheStationsWords)
{
    const ChildCase& c = GetParam();
    station::ChildCommand child;
    {
        // The station's argv is gone before any child's command line is made.
        Argv argv = program_argv(c.station, "./flasher-libusb");
        const flasher::CommandLine command = flasher::parse_command_line(argv.argc(), argv.argv());
        ASSERT_EQ(command.action, flasher::Action::run);
        child = station::read_child_command(command, argv.argc(), argv.argv());
    }
    // The file every child runs is found from the name the station was started
    // by (where the platform cannot say which file it is), however that ends.
    EXPECT_EQ(child.program, station::find_own_program("./flasher-libusb"));
    usb::UsbUnit unit{};
    const std::string location = "1-4.2";
    location.copy(unit.location.data(), location.size());
    station::ImageCopy copy;
    copy.path = c.copy;
    EXPECT_EQ(station::child_command_line(child, unit, copy), c.child);
}

INSTANTIATE_TEST_SUITE_P(
    Stations, ChildCommandLine,
    testing::Values(
        ChildCase{"each_image", {"--each", "image.bin"}, "", {"./flasher-libusb", "--port", "1-4.2", "image.bin"}},
        ChildCase{"each_copy",
                  {"--each", "image.bin"},
                  "/tmp/station-x/image",
                  {"./flasher-libusb", "--port", "1-4.2", "/tmp/station-x/image"}},
        ChildCase{"strict_erase",
                  {"--strict", "--each", "erase"},
                  "",
                  {"./flasher-libusb", "--port", "1-4.2", "--strict", "erase"}},
        ChildCase{"watch_count_report",
                  {"--report", "records.jsonl", "--watch", "--count", "3", "--strict", "-"},
                  "/tmp/station-y/image",
                  {"./flasher-libusb", "--port", "1-4.2", "--strict", "/tmp/station-y/image"}}),
    [](const testing::TestParamInfo<ChildCase>& each) { return std::string(each.param.name); });

}  // namespace
