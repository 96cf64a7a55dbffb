// The udev rule that lets the logged-in user open the flasher's devices
// without root. Built from usb_ids at build time, so a new row reaches the
// rule as it reaches the program.
#pragma once

#include "usb/usb.h"

#include <span>
#include <string>

// The whole rules file: a comment, then one line per row, in table order.
std::string udev_rule_text(std::span<const usb::UsbIdPair> ids);

// The .deb's postinst: on configure, where udev runs, it reloads the rules and
// triggers the attached units of each row, so they get the rule without a
// replug. A failing udevadm (a chroot, a container) never fails the install.
std::string postinst_text(std::span<const usb::UsbIdPair> ids);
