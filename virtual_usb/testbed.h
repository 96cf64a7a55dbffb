// The testbed: the units in a umockdev testbed, where libusb finds them in
// sysfs and /dev, reachable by the user the command runs as.
#pragma once

#include "virtual_usb/units.h"

#include <umockdev.h>

#include <map>
#include <string>
#include <vector>

namespace virtual_usb {

struct Testbed {
    UMockdevTestbed* testbed = nullptr;
    std::vector<UMockdevIoctlBase*> handlers;
    std::string bind_retry;           // the library the command preloads for its binds; empty: none
    std::string root;                 // the testbed's folder
    std::map<int, int> last_address;  // by bus
    bool for_other_user = false;
    std::string command_tmpdir;  // the command's TMPDIR, when the testbed's own had to be shorter; empty: the same
};

// Places the units (bus, address, sysfs path, node) with the hubs that their
// locations pass through, and gives each its usbfs. for_other_user: the command
// runs as another user, who must reach the testbed's files too. Ends the run
// when the units cannot be placed as given.
Testbed build_testbed(std::vector<Unit>& units, bool for_other_user);
void free_testbed(Testbed& testbed);

// The changes of a unit while the command runs, each with its line in the record.
//
// Attached: at the same place as before, at the next address of its bus.
void attach_unit(Testbed& testbed, Unit& unit);
// Detached: its node and sysfs entry go.
void detach_unit(Testbed& testbed, Unit& unit);
// Ready: its node is given to everyone.
void make_ready(Testbed& testbed, Unit& unit);

}  // namespace virtual_usb
