// The run of one unit: image, search, erase, pages, trailer.
#pragma once

#include "flasher/build_values.h"
#include "flasher/command_line.h"

// Returns the exit status: 0 when the run finished, 1 when it stopped early.
int run_unit(const CommandLine& command, const BuildValues& values);
