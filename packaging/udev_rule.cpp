#include "packaging/udev_rule.h"

#include <cstdio>

namespace {

// One line for each row, in table order: `format` with the row's vendor and
// product as four lower-case hex digits, as sysfs shows them and udev compares
// them, as text.
std::string row_lines(std::span<const UsbIdPair> ids, const char* format)
{
    std::string text;
    for (const UsbIdPair& row : ids) {
        char line[160];
        std::snprintf(line, sizeof line, format, static_cast<unsigned>(row.vendor), static_cast<unsigned>(row.product));
        text += line;
    }
    return text;
}

}  // namespace

std::string udev_rule_text(std::span<const UsbIdPair> ids)
{
    return "# Lets the logged-in user open the devices that flasher-libusb accepts.\n"
           "# Generated from the program's table of device IDs; do not edit.\n" +
           row_lines(ids, "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", "
                          "ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\", TAG+=\"uaccess\"\n");
}

std::string postinst_text(std::span<const UsbIdPair> ids)
{
    return "#!/bin/sh\n"
           "# Generated from the program's table of device IDs; do not edit.\n"
           "set -e\n"
           "\n"
           "# Units attached now get the new rule at once, not at their next plug-in.\n"
           "if [ \"$1\" = configure ] && [ -d /run/udev ] && command -v udevadm >/dev/null 2>&1; then\n"
           "    udevadm control --reload-rules || true\n" +
           row_lines(ids, "    udevadm trigger --subsystem-match=usb --attr-match=idVendor=%04x "
                          "--attr-match=idProduct=%04x || true\n") +
           "fi\n";
}
