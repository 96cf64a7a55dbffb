// The end of a unit's run, as either station takes it: how it ended, its
// record, and its result line.
#pragma once

#include "flasher/report.h"
#include "station/relay.h"
#include "station/station_setup.h"
#include "usb/usb.h"

#include <string>

namespace station {

// How a unit's run ended: its result, and for a failed one its message, which
// the result line gives after "failed: " and the record as its last line; once
// the unit's end is said (end_unit), whether its record was kept.
struct UnitEnding {
    flasher::RunResult result = flasher::RunResult::failed;
    std::string message;
    bool recorded = true;  // false when its record could not be written
};

// How the child's run ended: done, interrupted, or failed with its last line,
// the signal that ended it or its exit status.
UnitEnding ending_of(const Child& child);

// As the result line words it (flasher/run_result.h): "done", "failed: MESSAGE",
// "interrupted".
std::string ending_text(const UnitEnding& ending);

// A unit's run has ended (child: nullptr for a unit the station gave no run):
// its record when reporting, then its result line, "NAME: ENDING". Every
// result line of either station is printed here, one unit at a time;
// view_unit's line (if any) shows the ending. A record that could not be
// written is said. Returns how it ended, and whether its record was kept.
UnitEnding end_unit(const StationSetup& setup, const usb::UsbUnit& unit, const Child* child, int view_unit);

}  // namespace station
