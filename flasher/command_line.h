// PROGRAM [OPTION...] IMAGE [all] [SERIAL]  or  PROGRAM [OPTION...] erase [all] [SERIAL]
// An option is a leading argument that starts with '-' and is longer than one
// character; without options every form behaves exactly as it always has
// (README, "Command line": the promise of compatibility).
#pragma once

#include <array>
#include <string_view>

namespace flasher {

enum class Option { help, version, list, port, each, watch, count, strict, report, metrics, service };

// One option as the parser takes it and --help shows it.
struct OptionRow {
    Option option;
    std::string_view short_name;  // "" when there is none
    std::string_view name;
    std::string_view value;  // the value's name in the help, "" when it takes none
    std::string_view help;   // one line, or lines apart by '\n'
};

// Every option, in the order --help lists them.
inline constexpr std::array options = {
    OptionRow{Option::help, "-h", "--help", "", "print this help and exit"},
    OptionRow{Option::version, "-V", "--version", "", "print the version and exit"},
    OptionRow{Option::list, "", "--list", "", "list the attached units: location, IDs, serial, state"},
    OptionRow{Option::port, "", "--port", "LOCATION", "use only the unit at LOCATION, as --list prints it"},
    OptionRow{Option::each, "", "--each", "", "flash or erase every attached unit at once"},
    OptionRow{Option::watch, "", "--watch", "",
              "wait for units and flash or erase each one as it is attached,\nuntil Ctrl-C"},
    OptionRow{Option::count, "", "--count", "N", "with --watch: end once N units are done"},
    OptionRow{Option::strict, "", "--strict", "",
              "refuse an image that is not whole pages, and a unit not chosen\nwhen more than one is attached"},
    OptionRow{Option::report, "", "--report", "FILE", "append a JSON line to FILE for each unit's run"},
    OptionRow{Option::metrics, "", "--metrics", "FILE",
              "with --each or --watch: keep the station's figures in FILE,\nfor Prometheus' textfile collector"},
    OptionRow{Option::service, "", "--service", "",
              "with --watch: run as a Windows service, started by the service\nmanager (flasher-winusb only)"},
};

enum class Action {
    usage,            // nothing to flash or erase: the usage lines, status 1
    station_alone,    // `option` (--each or --watch) with nothing to flash or erase after the options
    unknown_option,   // `option` is not one of ours
    missing_value,    // `option` needs a value and none follows
    bad_combination,  // `option` (--each or --watch) takes no --port and no serial
    each_and_watch,   // both --each and --watch
    count_alone,      // --count without --watch
    bad_count,        // --count's value is not a whole number of at least 1
    metrics_alone,    // --metrics without --each or --watch
    service_alone,    // --service without --watch
    help,
    version,
    list,
    run,  // flash or erase, on one unit or, with each, on every unit
};

struct CommandLine {
    Action action = Action::usage;
    const char* option = nullptr;      // the option that made the command line unusable
    const char* port = nullptr;        // --port: only the unit at this location
    bool strict = false;               // --strict
    bool each = false;                 // --each: every attached unit at once
    bool watch = false;                // --watch: each unit as it is attached, until interrupted
    int count = 0;                     // --count: the --watch station ends once this many are done; 0: never
    const char* report = nullptr;      // --report: the file each unit's record is appended to
    const char* metrics = nullptr;     // --metrics: the file a station keeps its figures in
    bool service = false;              // --service: the --watch station runs under the service manager
    int word_index = 1;                // argv's index of IMAGE or erase: the run's own arguments start there
    bool erase_only = false;           // that word is exactly "erase"
    bool erase_all = false;            // the next is exactly "all"
    const char* image_path = nullptr;  // the word when flashing
    const char* serial = nullptr;      // nullptr: any unit; "" is a serial too
};

CommandLine parse_command_line(int argc, char** argv);

}  // namespace flasher
