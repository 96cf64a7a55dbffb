// The URBs of one open file: submitted, reaped and discarded as usbfs would,
// with the unit's faults. Called under records_mutex.
#pragma once

#include "virtual_usb/usbfs_files.h"

#include <umockdev.h>

namespace virtual_usb {

// Completing each URB at once keeps the handler simple: the reap that follows
// finds it done. Only a hanging transfer waits, for libusb to discard it.
void submit(Unit& unit, UMockdevIoctlClient* client, UMockdevIoctlData* arg, File& file);
void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, File& file);
// libusb discards a URB when its timeout runs out, then reaps it as cancelled.
void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg, File& file);

}  // namespace virtual_usb
