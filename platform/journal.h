// Where a station's failures go apart from its other lines. Under systemd the
// journal takes their priority from the line itself: systemd names the stream
// it gave a service in JOURNAL_STREAM ("DEVICE:INODE"), and a process is still
// writing there only when its standard error is that very file. A Windows
// service has no such stream: its failures go to the Event Log as well.
#pragma once

#include <string_view>

namespace platform {

bool error_stream_is_journal();

// Whose failure a line tells of: a unit's run, or the station itself.
enum class FailureOf { unit, station };

// Keeps a failure's line, without its newline, where the platform keeps a
// service's failures beside standard error: the Event Log, once a program run
// as a Windows service has opened it (platform/journal_windows.h), a unit's
// failure as a warning and the station's own as an error. Nothing anywhere
// else, a console run included.
void keep_failure(FailureOf whose, std::string_view line);

}  // namespace platform
