// A digest's bytes as the records show them, for every platform's digest alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Two lower-case hex digits a byte, in order.
inline std::string lower_hex(std::span<const std::uint8_t> bytes)
{
    constexpr std::string_view digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (const std::uint8_t octet : bytes) {
        hex += digits[static_cast<std::size_t>(octet) >> 4];
        hex += digits[static_cast<std::size_t>(octet) & 0xF];
    }
    return hex;
}

}  // namespace platform
