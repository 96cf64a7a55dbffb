// The udev rule that lets the logged-in user open the flasher's devices
// without root. Built from usb_ids at build time, so a new row reaches the
// rule as it reaches the program.
#pragma once

#include "usb/usb.h"

#include <span>
#include <string>

// The whole rules file: a comment, then one line per row, in table order.
std::string udev_rule_text(std::span<const UsbIdPair> ids);
