// The libusb back-end: finds the device by its IDs, or by its IDs and the exact
// text of its serial-number string, and streams bulk OUT transfers to it.
// Only libusb and the C library: the same file builds on Linux and macOS.
#include "usb/libusb/usb_libusb.h"

#include "usb/usb.h"

#include <libusb.h>

#include <array>
#include <cstdio>
#include <cstring>

struct UsbConnection {
    libusb_device_handle* handle;
};

namespace {

// libusb writes at most 79 characters of the serial and a terminator here.
using SerialText = std::array<unsigned char, 80>;

// At most one per process; it lives until the process ends.
UsbConnection connection{};

UsbConnection* keep(libusb_device_handle* handle)
{
    // A refused claim is not a failed search: it shows later, as short counts.
    libusb_claim_interface(handle, usb_interface_number);
    connection.handle = handle;
    return &connection;
}

// The serial comes from the device and goes to the user's terminal, so every
// byte outside printable ASCII is shown as \xNN, two lower-case hex digits.
void print_serial_line(int result, const SerialText& text)
{
    std::printf("string desc %d ", result);
    for (const unsigned char* c = text.data(); *c != 0; ++c) {
        if (*c >= 0x20 && *c <= 0x7E)
            std::putchar(*c);
        else
            std::printf("\\x%02x", *c);
    }
    std::putchar('\n');
    std::fflush(stdout);
}

// Opens the device if its IDs and serial are the ones asked for; prints the
// serial of every candidate that opens.
libusb_device_handle* open_if_serial(libusb_device* device, const char* serial)
{
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0 || !match_usb_ids(descriptor.idVendor, descriptor.idProduct))
        return nullptr;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0)
        return nullptr;
    SerialText text{};
    const int result = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text.data(), static_cast<int>(text.size()));
    if (result < 0)
        text[0] = 0;
    print_serial_line(result, text);
    // Compared raw, as the device sent it, not as it was shown.
    if (result >= 0 && std::strcmp(reinterpret_cast<const char*>(text.data()), serial) == 0)
        return handle;
    libusb_close(handle);
    return nullptr;
}

} // namespace

bool match_usb_ids(std::uint16_t vendor, std::uint16_t product)
{
    for (const UsbIdPair& ids : usb_ids) {
        if (ids.vendor == vendor && ids.product == product)
            return true;
    }
    return false;
}

libusb_device_handle* open_usb_ids()
{
    for (const UsbIdPair& ids : usb_ids) {
        if (libusb_device_handle* handle = libusb_open_device_with_vid_pid(nullptr, ids.vendor, ids.product))
            return handle;
    }
    return nullptr;
}

UsbConnection* open_usb(const char* serial)
{
    // Every search starts afresh; a second init of the default context only counts up.
    if (libusb_init(nullptr) != 0)
        return nullptr;
    if (!serial) {
        libusb_device_handle* handle = open_usb_ids();
        return handle ? keep(handle) : nullptr;
    }
    libusb_device** devices = nullptr;
    const auto count = libusb_get_device_list(nullptr, &devices);
    if (count < 0)
        return nullptr;
    libusb_device_handle* found = nullptr;
    for (decltype(+count) i = 0; i < count && !found; ++i)
        found = open_if_serial(devices[i], serial);
    // An open handle holds its own reference to its device.
    libusb_free_device_list(devices, 1);
    return found ? keep(found) : nullptr;
}

int write_usb(UsbConnection& connection, std::span<const std::uint8_t> data, unsigned timeout_ms)
{
    // The count alone decides, so libusb's status is not looked at: a timeout
    // that moved part of the data returns that part.
    int moved = 0;
    libusb_bulk_transfer(connection.handle, usb_bulk_out_endpoint, const_cast<unsigned char*>(data.data()),
                         static_cast<int>(data.size()), &moved, timeout_ms);
    return moved;
}
