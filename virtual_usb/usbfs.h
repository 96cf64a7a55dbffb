// The usbfs emulation: answers the calls libusb makes on a unit's node, as
// the kernel would, with the unit's faults, and records them.
#pragma once

#include "virtual_usb/units.h"

#include <umockdev.h>

#include <string>

// The handler of one unit's node, to attach to the testbed before the unit is
// added; the unit stays in place while the handler lives. socket_path is where
// the testbed listens for the node's opens: each open file is a socket accepted
// there.
UMockdevIoctlBase* emulate_usbfs(Unit& unit, const std::string& socket_path);

// Once the command has ended, every file it still had open is closed.
void close_files_left_open();
