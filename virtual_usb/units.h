// The unit settings: what one --unit asks of its emulated unit, where the
// testbed puts it, and what it saw while the command ran.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace virtual_usb {

enum class Fault { none, short_count, zero, stall, gone, hang, signal, signal_all };

// A fault at one bulk OUT transfer of a unit, counted from 0, or from it on.
struct FaultRule {
    unsigned index = 0;
    bool onwards = false;
    Fault kind = Fault::none;
    int moved = 0;
    int signal = 0;  // for Fault::signal and Fault::signal_all
};

// How the unit's node answers an open.
enum class Opening { yes, no, gone, denied };

// One bulk OUT transfer as the unit took it.
struct Transfer {
    unsigned endpoint = 0;
    int moved = 0;
    int length = 0;
    const char* outcome = "ok";
    std::vector<std::uint8_t> bytes;  // all that was submitted
};

// A change of a unit while the command runs, once the unit's change before it
// has happened: at a time after the command started, on a SIGUSR1 to
// virtual-usb, or once the unit has taken so many bulk OUT transfers.
struct Change {
    enum Kind { attach, detach, ready } kind = attach;
    enum When { at_time, on_signal, after_bulk } when = at_time;
    double at = 0;      // at_time: seconds after the command started
    unsigned bulk = 0;  // after_bulk: transfers taken, counted as fault= counts them
};

struct Unit {
    // From the settings.
    int number = 0;  // from 1, in the order given
    unsigned vendor = 0;
    unsigned product = 0;
    std::string serial;
    Opening open = Opening::yes;
    bool claim_ok = true;
    bool string_stalls = false;
    std::vector<FaultRule> faults;
    int open_signal = 0;           // sent to the process that first opens the unit; 0: none
    int bus = 0;                   // from location=; without it 0, until the testbed gives one
    std::vector<int> ports;        // from location=, from the root hub down
    std::vector<Change> changes;   // from attach=, detach= and ready=, in the order given
    std::size_t changes_made = 0;  // of them, under records_mutex
    bool detached = false;         // detached by its transfers, still to be taken out of the testbed

    // Where the testbed put it.
    int address = 0;
    std::string syspath;  // under /sys, as "/devices/usb1/1-3/1-3.2"
    std::string devnode;  // "/dev/bus/usb/001/004"

    // What it saw: written by the testbed's worker thread under records_mutex,
    // read once the command has ended.
    unsigned writes = 0;
    bool gone = false;
    int opens = 0;
    std::vector<std::string> events;  // the record's lines
    std::vector<Transfer> transfers;  // the bulk OUT ones among them
};

// Whether the unit is attached when the command starts: unless its first attach= or detach= is an attach=.
bool attached_at_start(const Unit& unit);

// Reads one --unit's comma-separated settings; ends the run on a bad one.
Unit parse_unit(const std::string& settings, int number);

// The help's part on the settings, one line each.
std::string unit_settings_help();

// The signal's name without "SIG", as the settings and the record spell it.
const char* signal_name(int signal);

// LOCATION as Linux names the unit's place in sysfs: "1-3.2".
std::string location_name(int bus, const std::vector<int>& ports);

[[noreturn]] void fail(const std::string& message);

}  // namespace virtual_usb
