// How both back-ends fill in a listed unit, so that each hands over only the
// facts it found.
#pragma once

#include "usb/usb.h"

#include <string_view>

namespace usb {

// A fresh unit with this location, these IDs, this serial as the device gave
// it (empty when it cannot be read), shown as every device's text is shown,
// and this state; error is the platform's detail for UsbState::error.
void fill_usb_unit(UsbUnit& unit, std::string_view location, UsbIdPair ids, std::string_view serial, UsbState state,
                   std::string_view error = {});

}  // namespace usb
