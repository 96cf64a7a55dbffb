#include "usb/shown_text.h"

#include <cstdio>

namespace usb {

void show_text(std::string_view raw, std::span<char> shown)
{
    if (shown.empty())
        return;
    std::size_t length = 0;
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = byte >= 0x20 && byte <= 0x7E;
        // Equality stops too, which keeps room for the terminator: with size 5, an escape fits
        // only at length 0.
        if (length + (plain ? 1 : 4) >= shown.size())
            break;
        if (plain)
            shown[length++] = c;
        else
            length += static_cast<std::size_t>(std::snprintf(shown.data() + length, 5, "\\x%02x", byte));
    }
    shown[length] = '\0';
}

}  // namespace usb
