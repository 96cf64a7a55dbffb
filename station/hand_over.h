// What a station (--each, --watch) hands each run it starts, and what the run
// says back. The hand-over goes in the child's environment, so that the run's
// command line stays the one a person would type; the station and the
// program's top (app/), which hands it to the run, read the same names.
#pragma once

#include <string_view>

namespace station {

// Set in every child a station starts.
inline constexpr const char* station_child_variable = "FLASHER_STATION_CHILD";
// The station's report, when it keeps one: the child appends its own record.
inline constexpr const char* station_report_variable = "FLASHER_STATION_REPORT";
// The image as the station was given it, for the record: the child reads the station's copy.
inline constexpr const char* station_image_variable = "FLASHER_STATION_IMAGE";

// The child's last word on its record, a line of its output that the station
// takes and never relays: the record is in the report, or could not be written
// (the station then says so, as for a record of its own).
inline constexpr std::string_view record_written_line = "\x1e"
                                                        "record written";
inline constexpr std::string_view record_not_written_line = "\x1e"
                                                            "record not written";

struct StationHandOver {
    bool by_station = false;       // a station started this run
    const char* report = nullptr;  // nullptr: no report kept
    const char* image = nullptr;   // nullptr: an erase, or not given
};

// What this process was handed, from its environment.
StationHandOver station_hand_over();

// The child's word on its record, once it is written or could not be, in
// place of saying a failure: the station says it, as for a record of its own.
// So a station that is gone costs no record, and a station that is there
// never writes a second one.
void say_record_to_station(bool written);

}  // namespace station
