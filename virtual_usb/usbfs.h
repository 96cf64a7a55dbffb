// The usbfs emulation: answers the calls libusb makes on a unit's node, as
// the kernel would, with the unit's faults, and records them.
#pragma once

#include "virtual_usb/units.h"

#include <umockdev.h>

#include <string>
#include <sys/types.h>

namespace virtual_usb {

// The handler of one unit's node, to attach to the testbed before the unit is
// added; the unit stays in place while the handler lives. socket_path is where
// the testbed listens for the node's opens: each open file is a socket accepted
// there.
UMockdevIoctlBase* emulate_usbfs(Unit& unit, const std::string& socket_path);

// The command's process, for signals to it and to the processes below it; 0
// when none runs.
void set_command_pid(pid_t pid);

// A unit's change that waits for its bulk OUT transfers (detach=bulk:N) comes
// due as the emulation takes them: it then writes to this eventfd, for the
// testbed's thread to make the change. -1: none.
void wake_for_changes(int eventfd);

// Once the command has ended, every file it still had open is closed.
void close_files_left_open();

}  // namespace virtual_usb
