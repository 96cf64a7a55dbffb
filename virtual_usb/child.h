// The child's run: the command started in the testbed, and the wait for it.
#pragma once

#include "virtual_usb/testbed.h"
#include "virtual_usb/units.h"

#include <vector>

namespace virtual_usb {

// Runs the command in the testbed, as `user` when given, with the testbed's
// bind_retry preloaded unless empty, and waits for it, making the units'
// changes (attach=, detach=, ready=) as they come due; then waits for every
// process it left running, which the units still serve. Returns its exit
// status, 128 + N when signal N ended it; 127 when the command is not found
// and 126 when it cannot be run, each with a line that says so.
int run_child(char** command, const char* user, Testbed& testbed, std::vector<Unit>& units);

}  // namespace virtual_usb
