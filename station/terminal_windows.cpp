// Standard error as a terminal on Windows: a console whose virtual-terminal
// processing can be switched on (one that refuses it gets the plain lines);
// its size from the console's window.
#include "station/terminal.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace station {

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {

DWORD mode_before = 0;
bool switched = false;
TerminalSize last_size;

TerminalSize window_size()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return {};
    return {info.srWindow.Right - info.srWindow.Left + 1, info.srWindow.Bottom - info.srWindow.Top + 1};
}

}  // namespace

bool terminal_takes_view()
{
    // TERM=dumb asks for the plain lines, as on POSIX; Windows itself sets no
    // TERM, so an unset one leaves the view on.
    const char* term = std::getenv("TERM");
    if (term && std::strcmp(term, "dumb") == 0)
        return false;
    const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode))
        return false;
    // Where the console has no virtual-terminal processing, the plain lines.
    if (!(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        if (!SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
            return false;
        mode_before = mode;
        switched = true;
    }
    last_size = window_size();
    return true;
}

TerminalSize terminal_size()
{
    return window_size();
}

// The console reports a resize only through its input events: the size is compared instead.
bool terminal_resized()
{
    const TerminalSize now = window_size();
    const bool was = now.columns != last_size.columns || now.rows != last_size.rows;
    last_size = now;
    return was;
}

void terminal_restore()
{
    if (switched)
        SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), mode_before);
    switched = false;
}

}  // namespace station
