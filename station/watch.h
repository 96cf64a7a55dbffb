// --watch: a station that waits for units and flashes each one as it is
// attached, once per attachment, one child of this same program per unit as
// --each runs them, until Ctrl-C or a signal ends it (or, with --count N,
// until N units are done).
#pragma once

#include "flasher/build_values.h"
#include "flasher/command_line.h"
#include "flasher/outcome.h"
#include "flasher/report.h"

namespace station {

// Returns the exit status (0 once --count's units are done), and whether an
// interrupt ended the station. The records, when kept, go to report.
flasher::Outcome run_watch(const flasher::CommandLine& command, int argc, char** argv,
                           const flasher::BuildValues& values, flasher::RunReport& report);

}  // namespace station
