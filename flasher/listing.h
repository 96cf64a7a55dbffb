// The attached units, as --list finds them: for --list itself, one line per
// unit on standard output for scripts first, and for --each.
#pragma once

#include "usb/usb.h"

#include <string>
#include <vector>

namespace flasher {

// Every attached unit, in the platform's order; empty when there is none or
// the platform cannot list them.
// A unit at the place and attachment of one in `known` is not opened (list_usb).
std::vector<usb::UsbUnit> list_units(std::span<const usb::UsbUnit> known = {});

// The unit's state in the listing's words: "ready", "no permission", "busy",
// "not bound to WinUSB", or "error " and the platform's detail.
std::string state_text(const usb::UsbUnit& unit);

// Returns the exit status: 0 when at least one unit was listed.
int print_listing();

}  // namespace flasher
