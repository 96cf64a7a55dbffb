// A unit as a station's lines name it.
#pragma once

#include "usb/usb.h"

#include <string>

namespace station {

// The unit as its lines and its result name it: "LOCATION SERIAL", or "LOCATION".
std::string unit_name(const usb::UsbUnit& unit);

// "[NAME] ", in front of every line of the unit's run that the station relays.
std::string unit_prefix(const usb::UsbUnit& unit);

}  // namespace station
