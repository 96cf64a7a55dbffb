// How a scripted device answers a run: the scripted transport plays it, and the
// oracle works out what the run must do against it.
#pragma once

#include <csignal>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

struct UsbScript {
    int failed_searches = 0;           // the first K searches find nothing
    std::map<int, int> counts;         // write index (from 0) -> count returned instead of the length
    int gone_from = -1;                // from this write index on, every write moves nothing
    std::vector<std::string> units;    // the locations that a listing finds
    std::vector<std::string> serials;  // serials[i] is units[i]'s, as listed; none given: empty
    std::vector<std::string> states;   // states[i] is units[i]'s; none given: "ready"
    std::string library_version;       // what the transport names as its library; empty: none

    // A signal that lands while a search or a write is under way, as Ctrl-C
    // would: the transport raises it inside that call, which then ends as scripted.
    int interrupt_at_search = -1;  // search index, from 0
    int interrupt_at_write = -1;   // write index, from 0
    int interrupt_signal = SIGINT;

    // When not empty, every log entry is also appended to this file as it is
    // made, so that a run ended by a signal leaves its log behind.
    std::string log_file;
};

inline std::string unit_serial(const UsbScript& script, std::size_t unit)
{
    return unit < script.serials.size() ? script.serials[unit] : std::string();
}

inline std::string unit_state(const UsbScript& script, std::size_t unit)
{
    return unit < script.states.size() ? script.states[unit] : std::string("ready");
}

// How many units a search by serial (nullptr: any unit) could take.
inline int units_matching(const UsbScript& script, const char* serial)
{
    int count = 0;
    for (std::size_t unit = 0; unit < script.units.size(); ++unit)
        count += !serial || unit_serial(script, unit) == serial;
    return count;
}
