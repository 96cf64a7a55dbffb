#include "virtual_usb/descriptors.h"

#include "virtual_usb/wire.h"

#include <cstdio>

namespace virtual_usb {

static_assert(hub_vendor != wire::vendor || hub_product != wire::product, "a hub is never taken for a unit");
static_assert(serial_index == 3, "the unit's device descriptor below names string 3 as its serial");

namespace {

// Vendor and product as the device descriptor holds them: each little-endian.
std::string ids_hex(unsigned vendor, unsigned product)
{
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", vendor & 0xff, vendor >> 8 & 0xff, product & 0xff,
                  product >> 8 & 0xff);
    return text;
}

}  // namespace

std::string device_text(const Device& device, const std::string& descriptors)
{
    char node[32];
    std::snprintf(node, sizeof node, "bus/usb/%03d/%03d", device.bus, device.address);
    return "P: " + device.syspath +
           "\n"
           "N: " +
           node +
           "\n"
           "E: SUBSYSTEM=usb\n"
           "E: DEVTYPE=usb_device\n"
           "E: DEVNAME=/dev/" +
           node +
           "\n"
           "A: busnum=" +
           std::to_string(device.bus) +
           "\\n\n"
           "A: devnum=" +
           std::to_string(device.address) +
           "\\n\n"
           "H: descriptors=" +
           descriptors + "\n";
}

std::string unit_descriptors(const Unit& unit)
{
    // Device: USB 2.0, the class given by the interface, a control endpoint of
    // 64 bytes; the IDs; release 1.00, strings 1, 2 and 3 (the serial), one configuration.
    return "1201000200000040" + ids_hex(unit.vendor, unit.product) + "000101020301" +
           // Configuration 1: 32 bytes with the rest, one interface, bus-powered, 100 mA.
           "090220000101008032"
           // Interface 0: two endpoints, vendor class.
           "0904000002ff000000"
           // Bulk OUT 0x02 and bulk IN 0x81, 64 bytes each.
           "07050202400000"
           "07058102400000";
}

std::string hub_descriptors()
{
    // Device: USB 2.0, hub class, single TT, a control endpoint of 64 bytes; the
    // IDs; release 1.00, no strings, one configuration.
    return "1201000209000140" + ids_hex(hub_vendor, hub_product) + "000100000001" +
           // Configuration 1: 25 bytes with the rest, one interface, self-powered with remote wakeup.
           "09021900010100e000"
           // Interface 0: one endpoint, hub class.
           "090400000109000000"
           // Interrupt IN 0x81, 4 bytes, polled every 2^(12-1) microframes.
           "0705810304000c";
}

std::vector<std::uint8_t> string_descriptor(const Unit& unit, unsigned index)
{
    if (index == 0)
        return {4, 3, 0x09, 0x04};
    if (index != serial_index || unit.string_stalls)
        return {};
    std::vector<std::uint8_t> descriptor{static_cast<std::uint8_t>(2 + 2 * unit.serial.size()), 3};
    for (const char c : unit.serial)
        descriptor.insert(descriptor.end(), {static_cast<std::uint8_t>(c), 0});
    return descriptor;
}

}  // namespace virtual_usb
