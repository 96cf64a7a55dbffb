// The descriptors the emulated devices serve, and the sysfs entry through which
// libusb reads a device's descriptors.
#pragma once

#include "virtual_usb/units.h"

#include <cstdint>
#include <string>
#include <vector>

namespace virtual_usb {

// The index of the serial-number string, as the unit's device descriptor gives it.
constexpr unsigned serial_index = 3;

// Hubs have the IDs Linux gives its root hubs, which the flasher never takes.
constexpr unsigned hub_vendor = 0x1d6b;
constexpr unsigned hub_product = 0x0002;

// A hub, or a unit: where it sits.
struct Device {
    std::string syspath;
    int bus;
    int address;
};

// The device's sysfs entry and node, as umockdev_testbed_add_from_string reads
// them; `descriptors` in hex, as the sysfs file "descriptors" holds them.
std::string device_text(const Device& device, const std::string& descriptors);

// A unit: interface 0 has bulk OUT 0x02 and bulk IN 0x81.
std::string unit_descriptors(const Unit& unit);

// A high-speed hub: class 9, one interface with its interrupt IN endpoint.
std::string hub_descriptors();

// The unit's string descriptor `index`: the language IDs (index 0) and the
// serial as UTF-16, one code unit per byte of the serial. Empty when the
// request stalls.
std::vector<std::uint8_t> string_descriptor(const Unit& unit, unsigned index);

}  // namespace virtual_usb
