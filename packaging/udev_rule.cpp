#include "packaging/udev_rule.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {

// The four lower-case hex digits of a vendor or product, as sysfs shows them
// and udev compares them, as text.
std::string hex_id(std::uint16_t id)
{
    char text[5];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(id));
    return text;
}

// One line for each row, in table order: the row's vendor after `before_vendor`,
// its product after `before_product`, then `after`.
std::string row_lines(std::span<const usb::UsbIdPair> ids, std::string_view before_vendor,
                      std::string_view before_product, std::string_view after)
{
    std::string text;
    for (const usb::UsbIdPair& row : ids) {
        text += before_vendor;
        text += hex_id(row.vendor);
        text += before_product;
        text += hex_id(row.product);
        text += after;
    }
    return text;
}

}  // namespace

std::string udev_rule_text(std::span<const usb::UsbIdPair> ids)
{
    return "# Lets the logged-in user open the devices that flasher-libusb accepts.\n"
           "# Generated from the program's table of device IDs; do not edit.\n" +
           row_lines(ids, "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"",
                     "\", ATTR{idProduct}==\"", "\", TAG+=\"uaccess\"\n");
}

std::string postinst_text(std::span<const usb::UsbIdPair> ids)
{
    return "#!/bin/sh\n"
           "# Generated from the program's table of device IDs; do not edit.\n"
           "set -e\n"
           "\n"
           "# Units attached now get the new rule at once, not at their next plug-in.\n"
           "if [ \"$1\" = configure ] && [ -d /run/udev ] && command -v udevadm >/dev/null 2>&1; then\n"
           "    udevadm control --reload-rules || true\n" +
           row_lines(ids, "    udevadm trigger --subsystem-match=usb --attr-match=idVendor=",
                     " --attr-match=idProduct=", " || true\n") +
           "fi\n";
}
