// A scripted transport and a recording pause, linked into the driver's tests in
// place of a real back-end and real sleeps. Every search, write and pause lands
// in one log, in order, so tests see what went out and what waited between.
#pragma once

#include <map>
#include <string>
#include <vector>

struct UsbScript {
    int failed_searches = 0;     // the first K searches find nothing
    std::map<int, int> counts;   // write index (from 0) -> count returned instead of the length
    int gone_from = -1;          // from this write index on, every write moves nothing
    std::vector<std::string> units;  // the locations that a listing finds
};

// Starts a fresh log with this script.
void reset_usb(UsbScript script = {});

// "search none" or "search 'SERIAL'"; "write TIMEOUT xx xx ..."; "pause MICROSECONDS".
const std::vector<std::string>& usb_log();

std::string hex_bytes(const unsigned char* data, std::size_t size);
