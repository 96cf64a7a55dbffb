// The stand-ins of the Event Log calls and of the text conversion before them.
#include "tests/winusb/windows_standin/event_log.h"

#include <cstdint>

namespace {

// Gathers calls until take_event_log_record empties it.
standin::EventLogRecord seen;
int source_token;

// One UTF-8 sequence from `at`, or -1 when it is not one (a stray, short or
// over-long sequence, or a surrogate).
long decode(const unsigned char*& at, const unsigned char* end)
{
    // Steps past the first byte even when the sequence proves bad, so the caller's loop moves on.
    const unsigned char first = *at++;
    if (first < 0x80)
        return first;
    // The number of continuation bytes to follow; 0x80 to 0xC1 cannot start a sequence and give
    // -1.
    const int more = first >= 0xF0 && first < 0xF5 ? 3 : first >= 0xE0 ? 2 : first >= 0xC2 && first < 0xE0 ? 1 : -1;
    if (more < 0 || end - at < more)
        return -1;
    // Keeps the payload bits of the first byte. For E2 82 AC, more is 2 and the mask 0x0F, so code
    // goes 0x2, 0x82, 0x20AC.
    long code = first & (0x3F >> more);
    for (int i = 0; i < more; ++i, ++at) {
        // Leaves `at` on the offending byte, which is then decoded as a start of its own.
        if ((*at & 0xC0) != 0x80)
            return -1;
        code = (code << 6) | (*at & 0x3F);
    }
    // The smallest code that needs each length, indexed by more: E0 80 80 comes to 0, below 0x800,
    // and is refused as over-long.
    const long least[] = {0, 0x80, 0x800, 0x10000};
    if (code < least[more] || (code >= 0xD800 && code < 0xE000) || code > 0x10FFFF)
        return -1;
    return code;
}

}  // namespace

int WINAPI MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int length, LPWSTR wide, int wide_length)
{
    std::wstring converted;
    const auto* at = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = at + length;
    while (at < end) {
        long code = code_page == CP_UTF8 ? decode(at, end) : *at++;
        if (code < 0) {
            // With the flag one bad sequence fails the whole conversion; without it, U+FFFD takes
            // its place.
            if (flags & MB_ERR_INVALID_CHARS)
                return 0;
            code = 0xFFFD;
        }
        converted.push_back(static_cast<wchar_t>(code));
    }
    // A null buffer asks for the size needed. No terminator is counted or written here.
    if (!wide)
        return static_cast<int>(converted.size());
    if (wide_length < static_cast<int>(converted.size()))
        return 0;
    converted.copy(wide, converted.size());
    return static_cast<int>(converted.size());
}

HANDLE WINAPI RegisterEventSourceW(LPCWSTR server, LPCWSTR source)
{
    seen.sources.push_back({server != nullptr, source ? source : L""});
    return &source_token;
}

BOOL WINAPI ReportEventW(HANDLE source, WORD type, WORD category, DWORD event, PSID user, WORD string_count,
                         DWORD data_size, LPCWSTR* strings, LPVOID)
{
    standin::EventReport report{source, type, category, event, user != nullptr, {}, data_size};
    for (WORD i = 0; i < string_count; ++i)
        report.strings.emplace_back(strings[i]);
    // Recorded even for a foreign handle, which only makes the call return FALSE. The strings are
    // copies, so the caller's may go away afterwards.
    seen.reports.push_back(report);
    return source == &source_token;
}

namespace standin {

EventLogRecord take_event_log_record()
{
    EventLogRecord taken;
    taken.sources.swap(seen.sources);
    taken.reports.swap(seen.reports);
    return taken;
}

HANDLE event_source_handle()
{
    return &source_token;
}

}  // namespace standin
