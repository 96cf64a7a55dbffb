// The testbed and the child: the units in a umockdev testbed, where libusb
// finds them in sysfs and /dev, and the command run among them.
#pragma once

#include "virtual_usb/units.h"

#include <umockdev.h>

#include <map>
#include <string>
#include <vector>

struct Testbed {
    UMockdevTestbed* testbed = nullptr;
    std::vector<UMockdevIoctlBase*> handlers;
    std::string bind_retry;           // the library the command preloads for its binds; empty: none
    std::string root;                 // the testbed's folder
    std::map<int, int> last_address;  // by bus
    bool for_other_user = false;
    std::string command_tmpdir;  // the command's TMPDIR, when the testbed's own had to be shorter; empty: the same
};

// Holds back SIGINT and SIGTERM until the command runs, when they are passed
// on to it. Call it before the testbed starts its thread, which then never
// takes them.
void hold_signals();

// Places the units (bus, address, sysfs path, node) with the hubs that their
// locations pass through, and gives each its usbfs. for_other_user: the command
// runs as another user, who must reach the testbed's files too. Ends the run
// when the units cannot be placed as given.
Testbed build_testbed(std::vector<Unit>& units, bool for_other_user);
void free_testbed(Testbed& testbed);

// Runs the command in the testbed, as `user` when given, with the testbed's
// bind_retry preloaded unless empty, and waits for it, making the units'
// changes (attach=, detach=, ready=) as they come due; then waits for every
// process it left running, which the units still serve. Returns its exit
// status, 128 + N when signal N ended it; 127 when the command is not found
// and 126 when it cannot be run, each with a line that says so.
int run_child(char** command, const char* user, Testbed& testbed, std::vector<Unit>& units);
