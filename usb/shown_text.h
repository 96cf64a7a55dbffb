// A device's text on its way to a terminal: every byte outside printable ASCII
// shown as \xNN, two lower-case hex digits, so that no serial can move the
// cursor, ring the bell or split a tab-separated line.
#pragma once

#include <span>
#include <string_view>

namespace usb {

// Writes raw, shown so, into `shown` as NUL-terminated text; what does not fit
// is left out whole, never half an escape.
void show_text(std::string_view raw, std::span<char> shown);

}  // namespace usb
