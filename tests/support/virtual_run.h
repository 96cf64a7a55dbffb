// Runs the real flasher-libusb on units emulated by virtual-usb, bounded in
// time, and reads back what it printed, how it ended and what each unit got.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

struct VirtualRun {
    std::vector<std::string> units;      // virtual-usb unit settings; the N-th is unit N, in any order
    std::vector<std::string> arguments;  // flasher-libusb's, after its name
    std::vector<std::string> preload;    // libraries put in front of the program, behind umockdev's
    std::vector<std::string> wrapper;    // a command the program runs under, such as valgrind
    std::vector<std::string> around;     // a command virtual-usb itself runs under, such as signal_after
    std::string user;                    // run the program as this user; empty: as we are
};

struct VirtualOutcome {
    int status = -1;    // the program's exit status; 128 + N when signal N ended it
    bool hung = false;  // still running at the bound: killed, with all it started
    std::string out;
    std::string err;
    std::vector<std::vector<std::string>> events;  // per unit, from unit 1: virtual-usb's record
};

// The common case: these units, these arguments, nothing else.
VirtualRun plain_run(std::vector<std::string> units, std::vector<std::string> arguments);

// Every run happens in `dir`, which must exist and is the caller's to remove.
// A request that a unit refused or does not model fails the calling test.
VirtualOutcome run_virtual(const std::filesystem::path& dir, const VirtualRun& run,
                           std::chrono::seconds bound = std::chrono::seconds(90));

// The record's lines for the bulk OUT transfers only.
std::vector<std::string> bulk_events(const std::vector<std::string>& events);

// The record's line for a transfer of these bytes, as the oracle's log writes
// them ("write TIMEOUT xx xx ..."), that moved `moved` bytes with `outcome`; or
// with `result` as virtual-usb words it ("32/64 hang").
std::string bulk_event(const std::string& oracle_write, int moved, const std::string& outcome);
std::string bulk_event(const std::string& oracle_write, const std::string& result);

// The record of the writes in an oracle's log, each moving all its bytes.
std::vector<std::string> bulk_record(const std::vector<std::string>& oracle_log);

// More units than a listing first allocates space for (64): the locations of 70
// ports of one root hub, "1-9" ... "1-70" ... "1-1", in libusb's order.
std::vector<std::string> many_locations();
