// What the stand-in event source calls saw, for the tests of a service's Event Log.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace standin {

struct EventSourceCall {
    bool server_given;
    std::wstring source;
};

struct EventReport {
    HANDLE source;
    WORD type;
    WORD category;
    DWORD event;
    bool user_given;
    std::vector<std::wstring> strings;
    DWORD data_size;
};

struct EventLogRecord {
    std::vector<EventSourceCall> sources;  // every RegisterEventSourceW
    std::vector<EventReport> reports;      // every ReportEventW
};

// The calls since the last take, and forgets them.
EventLogRecord take_event_log_record();

// The handle RegisterEventSourceW gives.
HANDLE event_source_handle();

}  // namespace standin
