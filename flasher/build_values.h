// What differs between the two programs: two messages and the device's pauses.
// Each program's build picks one of these tables; every other line is shared.
#pragma once

#include <chrono>
#include <string_view>

struct BuildValues {
    std::string_view retry_message;    // after each failed search
    std::string_view give_up_message;  // after the last failed search
    std::chrono::microseconds erase_pause;
    std::chrono::microseconds chunk_pause;  // zero: no pause between chunks
};

inline constexpr BuildValues libusb_build_values{
    "cannot open usb connection, trying again\n",
    "cannot open usb connection, giving up\n",
    std::chrono::seconds(2),
    std::chrono::microseconds(1000),
};

inline constexpr BuildValues winusb_build_values{
    "open usb failed, trying again\n",
    "open usb failed\n",
    std::chrono::milliseconds(4000),
    std::chrono::microseconds(0),
};

// Both builds wait this long between searches.
inline constexpr std::chrono::milliseconds search_pause{1000};
inline constexpr int search_attempts = 16;
