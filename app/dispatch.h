// The program from its command line: what the parsed command line asks for is
// done here, above the run of one unit and the station, which never call each other.
#pragma once

#include "flasher/build_values.h"
#include "flasher/outcome.h"

namespace app {

// How the program's run ended: its exit status, and whether an interrupt stopped it.
flasher::Outcome run_program(int argc, char** argv, const flasher::BuildValues& values);

// After an interrupt stopped the run: raises the interrupt again, which ends
// the process as the interrupt would. Should the process still run (the signal
// blocked by whoever started it), it ends at once with the status a shell gives
// that signal, running no exit handlers, as a process the signal ended.
[[noreturn]] void end_interrupted_program();

}  // namespace app
