// The USB interface's own lookup of a unit among those listed before, shared by the back-ends.
#include "usb/usb.h"

#include <cstring>

namespace usb {

const UsbUnit* find_unit(std::span<const UsbUnit> units, const UsbUnit& unit)
{
    for (const UsbUnit& other : units) {
        if (other.attachment == unit.attachment && std::strcmp(other.location.data(), unit.location.data()) == 0)
            return &other;
    }
    return nullptr;
}

}  // namespace usb
