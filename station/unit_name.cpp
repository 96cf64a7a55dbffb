#include "station/unit_name.h"

namespace station {

std::string unit_name(const usb::UsbUnit& unit)
{
    std::string name = unit.location.data();
    if (unit.serial[0] != '\0')
        name.append(" ").append(unit.serial.data());
    return name;
}

std::string unit_prefix(const usb::UsbUnit& unit)
{
    std::string prefix("[");
    prefix.append(unit_name(unit)).append("] ");
    return prefix;
}

}  // namespace station
