// --each: every attached unit flashed at once, one child process of this same
// program per unit, its lines relayed whole and its result summed up.
#pragma once

#include "flasher/build_values.h"
#include "flasher/command_line.h"
#include "flasher/outcome.h"
#include "flasher/report.h"

namespace station {

// Returns the exit status (0 only when every unit is done), and whether an
// interrupt ended the station. The records, when kept, go to report.
flasher::Outcome run_each(const flasher::CommandLine& command, int argc, char** argv,
                          const flasher::BuildValues& values, flasher::RunReport& report);

}  // namespace station
