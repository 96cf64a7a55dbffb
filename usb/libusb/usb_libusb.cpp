// The libusb back-end: finds the device by its IDs, or by its IDs and the exact
// text of its serial-number string, and streams bulk OUT transfers to it.
// Only libusb and the C library: the same file builds on Linux and macOS.
#include "usb/libusb/usb_libusb.h"

#include "usb/shown_text.h"
#include "usb/unit.h"
#include "usb/usb.h"

#include <libusb.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace usb {

struct UsbConnection {
    libusb_device_handle* handle;
};

namespace {

// libusb writes at most 79 characters of the serial and a terminator here.
using SerialText = std::array<unsigned char, 80>;

// At most one per process; it lives until the process ends.
UsbConnection connection{};

// The search's find becomes the process's one connection, interface 0 claimed.
UsbConnection* claim_and_keep(libusb_device_handle* handle)
{
    // A refused claim is not a failed search: it shows later, as short counts.
    libusb_claim_interface(handle, usb_interface_number);
    connection.handle = handle;
    return &connection;
}

// The serial comes from the device and goes to the user's terminal, so every
// byte outside printable ASCII is shown as \xNN, two lower-case hex digits.
void show_serial(const SerialText& text, std::span<char> shown)
{
    show_text(reinterpret_cast<const char*>(text.data()), shown);
}

// Reads the serial-number string; returns its length, or a negative libusb
// error that leaves the text empty.
int read_serial(libusb_device_handle* handle, const libusb_device_descriptor& descriptor, SerialText& text)
{
    text = {};
    const int result = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text.data(),
                                                          static_cast<int>(text.size()));
    if (result < 0)
        text[0] = 0;
    return result;
}

// Compared raw, as the device sent it, not as it was shown; a string that
// could not be read is no serial at all, not the empty one.
bool is_serial(int result, const SerialText& text, const char* serial)
{
    return result >= 0 && std::strcmp(reinterpret_cast<const char*>(text.data()), serial) == 0;
}

bool has_our_ids(libusb_device* device, libusb_device_descriptor& descriptor)
{
    return libusb_get_device_descriptor(device, &descriptor) == 0 &&
           match_usb_ids(descriptor.idVendor, descriptor.idProduct);
}

// Opens the device if its IDs and serial are the ones asked for; prints the
// serial of every candidate that opens.
libusb_device_handle* open_if_serial(libusb_device* device, const char* serial)
{
    libusb_device_descriptor descriptor{};
    if (!has_our_ids(device, descriptor))
        return nullptr;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0)
        return nullptr;
    SerialText text{};
    const int result = read_serial(handle, descriptor, text);
    std::array<char, std::size_t{4} * 80> shown{};
    show_serial(text, shown);
    std::printf("string desc %d %s\n", result, shown.data());
    std::fflush(stdout);
    if (is_serial(result, text, serial))
        return handle;
    libusb_close(handle);
    return nullptr;
}

// The unit's place as libusb gives it on every platform: bus, then the port at
// each hub on the way ("1-3.2"). What --list prints and --port takes back.
void locate(libusb_device* device, std::span<char> location)
{
    std::array<std::uint8_t, 8> ports{};
    const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    int length = std::snprintf(location.data(), location.size(), "%d", libusb_get_bus_number(device));
    for (int i = 0; i < depth && length > 0 && static_cast<std::size_t>(length) < location.size(); ++i)
        length += std::snprintf(location.data() + length, location.size() - static_cast<std::size_t>(length), "%c%d",
                                i == 0 ? '-' : '.', ports[static_cast<std::size_t>(i)]);
}

bool at_port(libusb_device* device, const char* port)
{
    UsbLocation location{};
    locate(device, location);
    return std::strcmp(location.data(), port) == 0;
}

// Opens the unit at port, and with a serial only if its serial is that one.
libusb_device_handle* open_at_port(libusb_device* device, const char* serial, const char* port)
{
    libusb_device_descriptor descriptor{};
    if (!at_port(device, port) || !has_our_ids(device, descriptor))
        return nullptr;
    if (serial)
        return open_if_serial(device, serial);
    libusb_device_handle* handle = nullptr;
    return libusb_open(device, &handle) == 0 ? handle : nullptr;
}

// Whether a run could take the unit now: 0, or the libusb error that stops it.
// Trying the claim is how a unit that another program holds shows: that claim
// fails and theirs is kept. A claim that succeeds is released at once. The
// serial is read on the way; it stays empty when the unit does not open.
int try_claim(libusb_device* device, const libusb_device_descriptor& descriptor, SerialText& text)
{
    text = {};
    libusb_device_handle* handle = nullptr;
    int result = libusb_open(device, &handle);
    if (result == 0) {
        read_serial(handle, descriptor, text);
        result = libusb_claim_interface(handle, usb_interface_number);
        if (result == 0)
            libusb_release_interface(handle, usb_interface_number);
        libusb_close(handle);
    }
    return result;
}

UsbState state_of(int result)
{
    switch (result) {
    case 0:
        return UsbState::ready;
    case LIBUSB_ERROR_ACCESS:
        return UsbState::no_permission;
    case LIBUSB_ERROR_BUSY:
        return UsbState::busy;
    default:
        return UsbState::error;
    }
}

// A new device address on the bus is a new attachment, even at the same port.
std::uint32_t attachment_of(libusb_device* device)
{
    return static_cast<std::uint32_t>(libusb_get_bus_number(device)) << 8 | libusb_get_device_address(device);
}

// Fills unit with one of our devices for a listing: a copy of the entry of
// `known` at its location and attachment, or else the state its claim finds.
void list_device(libusb_device* device, const libusb_device_descriptor& descriptor, std::span<const UsbUnit> known,
                 UsbUnit& unit)
{
    UsbUnit seen{};
    locate(device, seen.location);
    seen.attachment = attachment_of(device);
    if (const UsbUnit* same = find_unit(known, seen)) {
        unit = *same;
        return;
    }
    SerialText text{};
    const int result = try_claim(device, descriptor, text);
    const UsbState state = state_of(result);
    fill_usb_unit(unit, seen.location.data(), {descriptor.idVendor, descriptor.idProduct},
                  reinterpret_cast<const char*>(text.data()), state,
                  state == UsbState::error ? libusb_error_name(result) : "");
    unit.attachment = seen.attachment;
}

// Runs `visit` over every attached device; false when there is no list.
// Without a context of its own, on the default one, which the searches share.
template <typename Visit>
bool for_each_device(Visit&& visit, libusb_context* context = nullptr)
{
    if (!context && libusb_init(nullptr) != 0)
        return false;
    libusb_device** devices = nullptr;
    const auto count = libusb_get_device_list(context, &devices);
    if (count < 0)
        return false;
    for (decltype(+count) i = 0; i < count; ++i) {
        if (!visit(devices[i]))
            break;
    }
    // An open handle holds its own reference to its device.
    libusb_free_device_list(devices, 1);
    return true;
}

}  // namespace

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

UsbConnection* open_usb(const char* serial, const char* port)
{
    libusb_device_handle* found = nullptr;
    if (!serial && !port) {
        // Every search starts afresh; a second init of the default context only counts up.
        if (libusb_init(nullptr) != 0)
            return nullptr;
        found = open_usb_ids();
    } else {
        for_each_device([&](libusb_device* device) {
            found = port ? open_at_port(device, serial, port) : open_if_serial(device, serial);
            return !found;
        });
    }
    return found ? claim_and_keep(found) : nullptr;
}

int list_usb(std::span<UsbUnit> units, std::span<const UsbUnit> known)
{
    // A context of its own, made for this listing: it reads what is attached
    // now, whether or not the system tells libusb of units as they come and go.
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0)
        return -1;
    int count = 0;
    const bool listed = for_each_device(
        [&](libusb_device* device) {
            libusb_device_descriptor descriptor{};
            if (!has_our_ids(device, descriptor))
                return true;
            if (static_cast<std::size_t>(count) < units.size())
                list_device(device, descriptor, known, units[static_cast<std::size_t>(count)]);
            ++count;
            return true;
        },
        context);
    libusb_exit(context);
    return listed ? count : -1;
}

void describe_usb(UsbConnection& usb, UsbUnit& unit)
{
    unit = UsbUnit{};
    libusb_device* device = libusb_get_device(usb.handle);
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0)
        return;
    UsbLocation location{};
    locate(device, location);
    SerialText text{};
    read_serial(usb.handle, descriptor, text);
    fill_usb_unit(unit, location.data(), {descriptor.idVendor, descriptor.idProduct},
                  reinterpret_cast<const char*>(text.data()), UsbState::ready);
}

int count_usb(const char* serial)
{
    int count = 0;
    for_each_device([&](libusb_device* device) {
        libusb_device_descriptor descriptor{};
        if (!has_our_ids(device, descriptor))
            return true;
        libusb_device_handle* handle = nullptr;
        if (!serial)
            ++count;
        else if (libusb_open(device, &handle) == 0) {
            SerialText text{};
            const int result = read_serial(handle, descriptor, text);
            count += is_serial(result, text, serial);
            libusb_close(handle);
        }
        return true;
    });
    return count;
}

const char* usb_library_version()
{
    static std::array<char, 64> text{};
    const libusb_version* version = libusb_get_version();
    std::snprintf(text.data(), text.size(), "libusb %u.%u.%u", version->major, version->minor, version->micro);
    return text.data();
}

int write_usb(UsbConnection& usb, std::span<const std::uint8_t> data, unsigned timeout_ms)
{
    // The count alone decides, so libusb's status is ignored: a timeout
    // that moved part of the data returns that part.
    int moved = 0;
    libusb_bulk_transfer(usb.handle, usb_bulk_out_endpoint, const_cast<unsigned char*>(data.data()),
                         static_cast<int>(data.size()), &moved, timeout_ms);
    return moved;
}

bool usb_unit_not_bound(const char*, const char*)
{
    return false;
}

}  // namespace usb
