#include "packaging/udev_rule.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> rule_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
}

// The file the build installs, from the program's own table: the one device.
TEST(UdevRule, BuiltFileGrantsTheDeviceOfTheTable) {
    std::ifstream file(UDEV_RULES_FILE);
    ASSERT_TRUE(file) << UDEV_RULES_FILE;
    std::stringstream text;
    text << file.rdbuf();
    const std::vector<std::string> expected = {
        R"(SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="2dff", ATTR{idProduct}=="d501", TAG+="uaccess")",
    };
    EXPECT_EQ(rule_lines(text.str()), expected);
    EXPECT_EQ(rule_lines(text.str()).size(), usb_ids.size());
}

// udev compares the sysfs text, which is four lower-case hex digits: a new row
// with small or mixed-case IDs must come out in that form, in table order.
TEST(UdevRule, OneLinePerRowInSysfsForm) {
    constexpr std::array ids = {UsbIdPair{0x0001, 0x00AB}, UsbIdPair{0xFFFF, 0x1000}};
    const std::vector<std::string> expected = {
        R"(SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="0001", ATTR{idProduct}=="00ab", TAG+="uaccess")",
        R"(SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="ffff", ATTR{idProduct}=="1000", TAG+="uaccess")",
    };
    EXPECT_EQ(rule_lines(udev_rule_text(ids)), expected);
}

}  // namespace
