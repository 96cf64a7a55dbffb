// The seam between the flashing driver and a USB back-end. Each program links
// exactly one back-end that defines these; the driver knows nothing else of it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

// One accepted device identity.
struct UsbIdPair {
    std::uint16_t vendor;
    std::uint16_t product;
};

// Every device the program accepts. Searches walk it in order over its real
// size, so a new row is all it takes to accept another device.
inline constexpr std::array usb_ids = {
    UsbIdPair{0x2DFF, 0xD501},
};

// All traffic is bulk OUT on this endpoint of this interface.
inline constexpr std::uint8_t usb_bulk_out_endpoint = 0x02;
inline constexpr int usb_interface_number = 0;

// The open device, set up for bulk OUT on endpoint 0x02 of interface 0. Its
// contents are the back-end's own; there is at most one per process and it is
// never closed: the end of the process releases it.
struct UsbConnection;

// One complete, fresh search. serial is NUL-terminated text, or nullptr for any
// unit whose IDs stand in usb_ids. Returns nullptr when no device was opened.
UsbConnection* open_usb(const char* serial);

// One synchronous bulk OUT transfer of data to endpoint 0x02, bounded by
// timeout_ms. Returns the bytes moved, 0 to data.size(): the count is all the
// device tells us, so the caller compares it with the length.
int write_usb(UsbConnection& connection, std::span<const std::uint8_t> data, unsigned timeout_ms);
