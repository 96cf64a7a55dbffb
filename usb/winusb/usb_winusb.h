// The WinUSB back-end's own helpers beyond the seam, for its tests.
#pragma once

// 1 when the device instance ID `id` holds the vendor and product tokens of a
// row of usb_ids ("VID_2DFF", "PID_D501") and, unless serial is nullptr, the
// serial too, each anywhere in the ID and case-sensitively; else 0.
int match_device_id(const char* id, const char* serial);
