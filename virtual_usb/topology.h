// The hub topology: where each unit sits on its bus, and the hubs its location
// passes through.
#pragma once

#include "virtual_usb/units.h"

#include <umockdev.h>

#include <map>
#include <vector>

namespace virtual_usb {

// Gives each unit its bus and sysfs path. A unit without a location is the root
// device of a bus of its own, one that no located unit uses: the lowest such
// buses, the first unit the highest of them, as libusb lists the highest bus
// first. Ends the run when a unit would sit at or below another.
void place_units(std::vector<Unit>& units);

// Adds each hub the placed units' locations pass through, once, at the next
// address of its bus in `last_address`.
void add_hubs(UMockdevTestbed* testbed, const std::vector<Unit>& units, std::map<int, int>& last_address);

}  // namespace virtual_usb
