// Windows has no journal on standard error: lines go as they are. A service's
// failures go to the Event Log too, with ReportEventW, their text the line
// itself. A line is UTF-8 where it is valid UTF-8, else in the code page.
#include "platform/journal.h"
#include "platform/journal_windows.h"

#include <windows.h>

#include <string>

namespace platform {

namespace {

HANDLE event_source = nullptr;

std::wstring wide(std::string_view line)
{
    if (line.empty())
        return {};
    const int size = static_cast<int>(line.size());
    for (const UINT code_page : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_ACP)}) {
        const DWORD flags = code_page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
        const int length = MultiByteToWideChar(code_page, flags, line.data(), size, nullptr, 0);
        if (length <= 0)
            continue;
        std::wstring text(static_cast<std::size_t>(length), L'\0');
        MultiByteToWideChar(code_page, flags, line.data(), size, text.data(), length);
        return text;
    }
    return {};
}

}  // namespace

bool error_stream_is_journal()
{
    return false;
}

void open_event_log()
{
    if (!event_source)
        event_source = RegisterEventSourceW(nullptr, L"flasher-winusb");
}

void keep_failure(FailureOf whose, std::string_view line)
{
    if (!event_source)
        return;
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    const std::wstring text = wide(line);
    const wchar_t* strings[] = {text.c_str()};
    const bool unit = whose == FailureOf::unit;
    const WORD type = unit ? EVENTLOG_WARNING_TYPE : EVENTLOG_ERROR_TYPE;
    const DWORD event = static_cast<DWORD>(unit ? unit_failed_event : station_failed_event);
    ReportEventW(event_source, type, 0, event, nullptr, 1, 0, strings, nullptr);
}

}  // namespace platform
