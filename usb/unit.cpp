#include "usb/unit.h"

#include "usb/shown_text.h"

#include <algorithm>

namespace usb {

namespace {

// Copies text into a NUL-terminated field, cut short if it would not fit.
template <std::size_t size>
void copy_text(std::string_view text, std::array<char, size>& field)
{
    const std::size_t length = text.copy(field.data(), std::min(text.size(), size - 1));
    field[length] = '\0';
}

}  // namespace

void fill_usb_unit(UsbUnit& unit, std::string_view location, UsbIdPair ids, std::string_view serial, UsbState state,
                   std::string_view error)
{
    unit = UsbUnit{};
    copy_text(location, unit.location);
    unit.ids = ids;
    show_text(serial, unit.serial);
    unit.state = state;
    copy_text(error, unit.error);
}

}  // namespace usb
