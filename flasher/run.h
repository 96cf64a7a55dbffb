// The whole run: arguments, image, search, erase, pages, trailer.
#pragma once

#include "flasher/build_values.h"

// Returns the exit status: 0 when the run finished, 1 when it stopped early.
int run_flasher(int argc, char** argv, const BuildValues& values);
