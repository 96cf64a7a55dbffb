// What differs between the two programs: their names, two messages and the device's pauses.
// Each program's build picks one of these tables; every other line is shared.
#pragma once

#include <chrono>
#include <string_view>

namespace flasher {

struct BuildValues {
    std::string_view program;          // for --version
    std::string_view manual;           // where --help points
    std::string_view retry_message;    // after each failed search
    std::string_view give_up_message;  // after the last failed search
    std::chrono::microseconds erase_pause;
    std::chrono::microseconds chunk_pause;  // zero: no pause between chunks
};

inline constexpr BuildValues libusb_build_values{
    .program = "flasher-libusb",
    .manual = "man flasher-libusb",
    .retry_message = "cannot open usb connection, trying again\n",
    .give_up_message = "cannot open usb connection, giving up\n",
    .erase_pause = std::chrono::seconds(2),
    .chunk_pause = std::chrono::microseconds(1000),
};

inline constexpr BuildValues winusb_build_values{
    .program = "flasher-winusb",
    .manual = "flasher-winusb.txt, beside the program",
    .retry_message = "open usb failed, trying again\n",
    .give_up_message = "open usb failed\n",
    .erase_pause = std::chrono::milliseconds(4000),
    .chunk_pause = std::chrono::microseconds(0),
};

}  // namespace flasher
