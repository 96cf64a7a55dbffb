// The interface between the flashing driver and a USB back-end. Each program links
// exactly one back-end that defines these; the driver knows nothing else of it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace usb {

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
// unit whose IDs are in usb_ids; port, unless nullptr, takes only the unit at
// that location, as list_usb gives it. Returns nullptr when no device was opened.
UsbConnection* open_usb(const char* serial, const char* port = nullptr);

// Where a unit sits, as a listing gives it and open_usb takes it back as port:
// the same size wherever a location is held.
using UsbLocation = std::array<char, 256>;

// Whether a run could take a listed unit now, and if not, why.
enum class UsbState {
    ready,
    no_permission,
    busy,
    not_bound_to_winusb,  // the device is there, but WinUSB does not take it
    no_driver,            // the device is there, but Windows installed no driver for it
    error,                // anything else: the platform's detail says which
};

// One attached unit whose IDs are in usb_ids, as a listing shows it. Every
// text is NUL-terminated; the serial is shown with every byte outside
// printable ASCII as \xNN, as the search by serial shows it.
struct UsbUnit {
    UsbLocation location;  // what open_usb takes as port
    UsbIdPair ids;
    std::array<char, std::size_t{4} * 80> serial;  // empty when it cannot be read
    UsbState state;
    std::array<char, 32> error;  // for UsbState::error, the platform's name or number of it
    std::uint32_t attachment;    // what sets this attachment apart from a later one at the
                                 // same location: libusb's bus and device address; 0 where
                                 // the platform gives none
};

// A run could open the unit now.
inline bool usb_ready(const UsbUnit& unit)
{
    return unit.state == UsbState::ready;
}

// The unit is there, but the platform's USB driver does not take it: it needs
// one bound (WinUSB on Windows).
inline bool usb_needs_driver(const UsbUnit& unit)
{
    return unit.state == UsbState::not_bound_to_winusb || unit.state == UsbState::no_driver;
}

// Lists the attached units in the platform's order, opening each only to learn
// its state and closing it again; a unit that another process is using is not
// disturbed. Fills at most units.size() entries and returns how many units
// there are, or -1 when the platform cannot list them. A unit at the location
// and attachment of one in `known` is not opened at all: its serial and state
// are copied from there, so that a station polling again and again never
// touches the units its runs are flashing.
int list_usb(std::span<UsbUnit> units, std::span<const UsbUnit> known = {});

// The unit in `units` at this one's location and attachment; nullptr when none is.
const UsbUnit* find_unit(std::span<const UsbUnit> units, const UsbUnit& unit);

// The open unit as a listing shows it: its location, IDs and serial; its
// state is left empty. The serial is read from the unit afresh where the
// platform asks the unit for it.
void describe_usb(UsbConnection& connection, UsbUnit& unit);

// How many attached units a search by serial (nullptr: any unit) could take.
int count_usb(const char* serial);

// Whether the unit a search with serial and port (as open_usb takes them)
// would take is attached but the platform's USB driver does not take it (on
// Windows, a driver other than WinUSB, or none), so that a search which gave
// up can say why. Always false where a unit has no such state (libusb).
bool usb_unit_not_bound(const char* serial, const char* port = nullptr);

// The USB library's name and version, for --version; empty when the platform
// has none of its own.
const char* usb_library_version();

// One synchronous bulk OUT transfer of data to endpoint 0x02, bounded by
// timeout_ms. Returns the bytes moved, 0 to data.size(): the count is all the
// device tells us, so the caller compares it with the length.
int write_usb(UsbConnection& connection, std::span<const std::uint8_t> data, unsigned timeout_ms);

}  // namespace usb
