/*
 * Turns searches, writes and pauses into log lines, and reads writes back out of a log. The
 * readers rely on the exact spacing that write_line and hex_bytes produce, so the two sides must
 * change together.
 */
#include "tests/support/usb_log.h"

#include <cstdio>

std::string search_line(const char* serial, const char* port)
{
    std::string line = serial ? "search '" + std::string(serial) + "'" : "search none";
    if (port)
        line += " port '" + std::string(port) + "'";
    return line;
}

std::string hex_bytes(std::span<const std::uint8_t> bytes)
{
    std::string text;
    // Room for a space, two digits and the closing null.
    char byte[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", bytes[i]);
        text += byte;
    }
    return text;
}

std::string write_line(unsigned timeout, std::span<const std::uint8_t> bytes)
{
    return "write " + std::to_string(timeout) + " " + hex_bytes(bytes);
}

std::string pause_line(std::chrono::microseconds length)
{
    return "pause " + std::to_string(length.count());
}

Log writes_of(const Log& log)
{
    Log writes;
    for (const std::string& entry : log) {
        if (entry.rfind("write ", 0) == 0)
            writes.push_back(entry);
    }
    return writes;
}

int write_length(const std::string& write)
{
    // "write TIMEOUT" and then one "xx" and a space per byte, the last without.
    const std::size_t bytes = write.find(' ', 6) + 1;
    // In "write 5000 e1 00" the bytes start at 11 and the size is 16, so (16 - 11 + 1) / 3 = 2. A
    // write of no bytes gives 0.
    return static_cast<int>((write.size() - bytes + 1) / 3);
}

std::vector<int> write_lengths(const Log& log)
{
    std::vector<int> lengths;
    for (const std::string& write : writes_of(log))
        lengths.push_back(write_length(write));
    return lengths;
}
