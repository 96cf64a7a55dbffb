// The attached units, as --list finds them: for --list itself, one line per
// unit on standard output for scripts first, and for --each.
#pragma once

#include "usb/usb.h"

#include <vector>

// Every attached unit, in the platform's order; empty when there is none or
// the platform cannot list them.
std::vector<UsbUnit> list_units();

// Returns the exit status: 0 when at least one unit was listed.
int print_listing();
