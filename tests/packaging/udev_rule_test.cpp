#include "packaging/udev_rule.h"
#include "tests/support/lines.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// The lines of text that keep() keeps, in order.
template <typename Keep>
std::vector<std::string> lines_where(const std::string& text, Keep keep)
{
    std::vector<std::string> lines = lines_of(text);
    std::erase_if(lines, [&](const std::string& line) { return !keep(line); });
    return lines;
}

std::vector<std::string> rule_lines(const std::string& text)
{
    return lines_where(text, [](const std::string& line) { return !line.empty() && line[0] != '#'; });
}

std::vector<std::string> trigger_lines(const std::string& text)
{
    return lines_where(text, [](const std::string& line) { return line.find("udevadm trigger") != std::string::npos; });
}

// The file the build installs, from the program's own table: the one device.
TEST(UdevRule, BuiltFileGrantsTheDeviceOfTheTable)
{
    const std::string text = text_in(UDEV_RULES_FILE);
    ASSERT_FALSE(text.empty()) << UDEV_RULES_FILE;
    const std::vector<std::string> expected = {
        R"(SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="2dff", ATTR{idProduct}=="d501", TAG+="uaccess")",
    };
    EXPECT_EQ(rule_lines(text), expected);
    EXPECT_EQ(rule_lines(text).size(), usb::usb_ids.size());
}

// udev compares the sysfs text, which is four lower-case hex digits: a new row
// with small or mixed-case IDs must come out in that form, in table order.
TEST(UdevRule, OneLinePerRowInSysfsForm)
{
    constexpr std::array ids = {usb::UsbIdPair{0x0001, 0x00AB}, usb::UsbIdPair{0xFFFF, 0x1000}};
    const std::vector<std::string> expected = {
        R"(SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="0001", ATTR{idProduct}=="00ab", TAG+="uaccess")",
        R"(SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="ffff", ATTR{idProduct}=="1000", TAG+="uaccess")",
    };
    EXPECT_EQ(rule_lines(udev_rule_text(ids)), expected);
}

// The postinst the .deb carries, built from the program's table: the one device.
TEST(Postinst, BuiltFileTriggersTheDeviceOfTheTable)
{
    const std::string text = text_in(POSTINST_FILE);
    ASSERT_FALSE(text.empty()) << POSTINST_FILE;
    const std::vector<std::string> expected = {
        "    udevadm trigger --subsystem-match=usb --attr-match=idVendor=2dff --attr-match=idProduct=d501 || true",
    };
    EXPECT_EQ(trigger_lines(text), expected);
    EXPECT_EQ(text, postinst_text(usb::usb_ids));
}

// Every row gets its own trigger (udevadm ANDs the matches of one call), in the
// sysfs form the attributes hold.
TEST(Postinst, OneTriggerPerRowInSysfsForm)
{
    constexpr std::array ids = {usb::UsbIdPair{0x0001, 0x00AB}, usb::UsbIdPair{0xFFFF, 0x1000}};
    const std::vector<std::string> expected = {
        "    udevadm trigger --subsystem-match=usb --attr-match=idVendor=0001 --attr-match=idProduct=00ab || true",
        "    udevadm trigger --subsystem-match=usb --attr-match=idVendor=ffff --attr-match=idProduct=1000 || true",
    };
    const std::string text = postinst_text(ids);
    EXPECT_EQ(trigger_lines(text), expected);
    EXPECT_EQ(text.rfind("#!/bin/sh\n", 0), 0u);
}

}  // namespace
