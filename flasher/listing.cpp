#include "flasher/listing.h"

#include "flasher/say.h"
#include "usb/usb.h"

#include <array>
#include <cstdio>

int print_listing()
{
    std::array<UsbUnit, 64> units{};
    const int count = list_usb(units);
    for (int i = 0; i < count && i < static_cast<int>(units.size()); ++i) {
        const UsbUnit& unit = units[static_cast<std::size_t>(i)];
        // LOCATION, IDS, SERIAL, STATE, one tab apart: what --port takes back is the first field.
        std::printf("%s\t%04x:%04x\t%s\t%s\n", unit.location.data(), static_cast<unsigned>(unit.ids.vendor),
                    static_cast<unsigned>(unit.ids.product), unit.serial.data(), unit.state.data());
    }
    std::fflush(stdout);
    if (count > 0)
        return 0;
    say("no unit attached\n");
    return 1;
}
