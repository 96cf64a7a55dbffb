// The program from its command line: what the parsed command line asks for is
// done here, above the run of one unit and the station, which never call each other.
#pragma once

#include "flasher/build_values.h"

// Returns the process's exit status.
int run_program(int argc, char** argv, const BuildValues& values);
