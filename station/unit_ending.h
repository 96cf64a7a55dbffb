// The end of a unit's run, as either station takes it: how it ended, its
// record, and its result line.
#pragma once

#include "flasher/report.h"
#include "station/relay.h"
#include "station/station_setup.h"
#include "usb/usb.h"

#include <string>

namespace station {

// How a unit's run ended: a kind, and for a failed one its message, which the
// result line gives after run_lines::failed_mark and the record as its last line.
struct UnitEnding {
    flasher::RunResult kind = flasher::RunResult::failed;
    std::string message;
};

// How the child's run ended: done, interrupted, or failed with its last line,
// the signal that ended it or its exit status.
UnitEnding ending_of(const Child& child);

// As the result line words it (flasher/run_lines.h): "done", "failed: MESSAGE",
// "interrupted".
std::string ending_text(const UnitEnding& ending);

// What a unit's end left: how it ended, and whether its record was kept.
struct UnitResult {
    flasher::RunResult kind;
    bool recorded;
};

// A unit's run has ended (child: nullptr for a unit the station gave no run):
// its record when reporting, then its result line, "NAME: ENDING". Every
// result line of either station is printed here, one unit at a time;
// view_unit's line (if any) shows the ending. A record that could not be
// written is said.
UnitResult end_unit(const StationSetup& setup, const usb::UsbUnit& unit, const Child* child, int view_unit);

}  // namespace station
