#include "packaging/udev_rule.h"

#include <cstdio>

std::string udev_rule_text(std::span<const UsbIdPair> ids) {
    std::string text =
        "# Lets the logged-in user open the devices that flasher-libusb accepts.\n"
        "# Generated from the program's table of device IDs; do not edit.\n";
    for (const UsbIdPair& row : ids) {
        // sysfs shows the IDs as four lower-case hex digits, and udev compares
        // them as text.
        char line[160];
        std::snprintf(line, sizeof line,
                      "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", "
                      "ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\", TAG+=\"uaccess\"\n",
                      static_cast<unsigned>(row.vendor), static_cast<unsigned>(row.product));
        text += line;
    }
    return text;
}

std::string postinst_text(std::span<const UsbIdPair> ids) {
    std::string text =
        "#!/bin/sh\n"
        "# Generated from the program's table of device IDs; do not edit.\n"
        "set -e\n"
        "\n"
        "# Units attached now get the new rule at once, not at their next plug-in.\n"
        "if [ \"$1\" = configure ] && [ -d /run/udev ] && command -v udevadm >/dev/null 2>&1; then\n"
        "    udevadm control --reload-rules || true\n";
    for (const UsbIdPair& row : ids) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "    udevadm trigger --subsystem-match=usb --attr-match=idVendor=%04x "
                      "--attr-match=idProduct=%04x || true\n",
                      static_cast<unsigned>(row.vendor), static_cast<unsigned>(row.product));
        text += line;
    }
    text += "fi\n";
    return text;
}
