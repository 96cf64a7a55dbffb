// The run of one unit: image, search, erase, pages, trailer.
#pragma once

#include "flasher/build_values.h"
#include "flasher/command_line.h"
#include "flasher/interrupted_run.h"
#include "flasher/outcome.h"
#include "flasher/report.h"

#include <string>

namespace flasher {

// How a unit's run ended, for its caller. The run has said its last line and
// kept its record by then.
struct UnitEnd {
    RunResult result = RunResult::done;
    // The last line of a run that failed or was interrupted, its newline too;
    // empty when the image could not be opened (its check said why).
    std::string message{};
    Progress progress{};   // how far it got: the erase sent, the pages sent
    bool recorded = true;  // false when its record could not be written

    // Status 0 only when the run is done and its record, if one is kept, written.
    Outcome outcome() const;
};

// Its record, when one is kept, goes to report.
UnitEnd run_unit(const CommandLine& command, const BuildValues& values, RunReport& report);

}  // namespace flasher
