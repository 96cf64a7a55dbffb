// The console that the stand-in console calls answer from, and what they were asked.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace console_standin {

struct Console {
    bool present = true;      // standard error is a console; false: a file or a pipe
    DWORD mode = 0x0003;      // ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT
    bool refuses_vt = false;  // SetConsoleMode fails when asked for virtual-terminal processing
    SHORT columns = 120;
    SHORT rows = 30;
    UINT process_code_page = 65001;  // GetACP: the manifest's UTF-8, or the system's own
    UINT system_code_page = 1252;    // the system locale's ANSI code page
    bool write_fails = false;        // WriteConsoleW fails
};

// The console for the next calls; forgets what earlier calls set.
void reset(const Console& console);
// Every mode SetConsoleMode was asked for, in order, and the mode now.
const std::vector<DWORD>& modes_set();
DWORD mode_now();
// All that WriteConsoleW was handed.
const std::wstring& console_text();

}  // namespace console_standin
