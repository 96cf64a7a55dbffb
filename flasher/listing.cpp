#include "flasher/listing.h"

#include "flasher/say.h"

#include <algorithm>
#include <cstdio>

namespace flasher {

using usb::list_usb;
using usb::UsbState;
using usb::UsbUnit;

std::vector<UsbUnit> list_units(std::span<const UsbUnit> known)
{
    std::vector<UsbUnit> units(64);
    int count = list_usb(units, known);
    // More units than the list held: once more, with space for all.
    if (count > static_cast<int>(units.size())) {
        units.resize(static_cast<std::size_t>(count));
        count = list_usb(units, known);
    }
    // Keeps only the entries filled in: 3 units cut the 64 down to 3, and a negative count gives
    // an empty list. The upper bound matters when units arrive between the two calls: 70 counted
    // with room for 66 keeps 66.
    units.resize(static_cast<std::size_t>(std::clamp(count, 0, static_cast<int>(units.size()))));
    return units;
}

std::string state_text(const UsbUnit& unit)
{
    switch (unit.state) {
    case UsbState::ready:
        return "ready";
    case UsbState::no_permission:
        return "no permission";
    case UsbState::busy:
        return "busy";
    case UsbState::not_bound_to_winusb:
        return "not bound to WinUSB";
    case UsbState::no_driver:
        return "no driver installed";
    case UsbState::error:
        break;
    }
    return std::string("error ") + unit.error.data();
}

int print_listing()
{
    const std::vector<UsbUnit> units = list_units();
    for (const UsbUnit& unit : units) {
        // LOCATION, IDS, SERIAL, STATE, one tab apart: what --port takes back is the first field.
        std::printf("%s\t%04x:%04x\t%s\t%s\n", unit.location.data(), static_cast<unsigned>(unit.ids.vendor),
                    static_cast<unsigned>(unit.ids.product), unit.serial.data(), state_text(unit).c_str());
    }
    std::fflush(stdout);
    if (!units.empty())
        return 0;
    say("no unit attached\n");
    return 1;
}

}  // namespace flasher
