// The WinUSB back-end's own helpers beyond the USB interface, for its tests.
#pragma once

#include "usb/usb.h"

#include <span>

namespace usb {

// Whether the device instance ID `id` holds the vendor and product tokens of a
// row of `ids` ("VID_2DFF", "PID_D501": always four upper-case hex digits) and,
// unless serial is nullptr, the serial too, each anywhere in the ID and
// case-sensitively.
bool match_device_id(const char* id, const char* serial, std::span<const UsbIdPair> ids = usb_ids);

}  // namespace usb
