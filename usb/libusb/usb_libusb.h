// The libusb back-end's own search steps, beside the USB interface's open_usb and write_usb.
#pragma once

#include <cstdint>

struct libusb_device_handle;

namespace usb {

// The first unit that libusb lists for a row of usb_ids, rows in order; nullptr
// when no row gives one.
libusb_device_handle* open_usb_ids();

// Whether both IDs are in one row of usb_ids.
bool match_usb_ids(std::uint16_t vendor, std::uint16_t product);

}  // namespace usb
