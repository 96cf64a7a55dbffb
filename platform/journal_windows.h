// The Event Log of a program that the service manager runs.
#pragma once

namespace platform {

// The event source of the program's name ("flasher-winusb"), for
// keep_failure() from here on; once, by a program run as a service.
void open_event_log();

// The event IDs, 1 to 1000 as eventcreate registers a source for, each
// shown as its text alone.
inline constexpr unsigned long unit_failed_event = 1;
inline constexpr unsigned long station_failed_event = 2;

}  // namespace platform
