// The signals of the faults signal:NAME and signal-all:NAME and of
// open-signal=, each with its line in the record. Called under records_mutex.
#pragma once

#include "virtual_usb/usbfs_files.h"

namespace virtual_usb {

// To the process that opened the file.
void send_signal(const File& file, int signal);

// To the command and every process below it.
void send_signal_to_all(Unit& unit, int signal);

}  // namespace virtual_usb
