// The whole run: arguments, image, search, erase, pages, trailer.
#pragma once

#include "flasher/build_values.h"

#include <chrono>

// Every search for units tries this often, this far apart, before giving up.
inline constexpr int search_attempts = 16;
inline constexpr std::chrono::milliseconds search_pause{1000};

// Returns the exit status: 0 when the run finished, 1 when it stopped early.
int run_flasher(int argc, char** argv, const BuildValues& values);

// Says that the search was interrupted with nothing sent, and ends as the interrupt would.
[[noreturn]] void end_interrupted_searching();
