// Ctrl-C, Ctrl-Break and a closed console. The handler runs on a thread of its
// own: it sets the event and, for a closed console, waits for the run to stop,
// since Windows ends the process as soon as the handler returns.
#include "platform/interrupt.h"
#include "platform/interrupt_windows.h"

#include <windows.h>

namespace {

HANDLE event = nullptr;
volatile LONG caught = 0;

BOOL WINAPI on_console_event(DWORD kind)
{
    if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT && kind != CTRL_CLOSE_EVENT)
        return FALSE;
    InterlockedExchange(&caught, 1);
    SetEvent(event);
    if (kind == CTRL_CLOSE_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void watch_interrupts()
{
    event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interrupted()
{
    return InterlockedCompareExchange(&caught, 0, 0) != 0;
}

HANDLE interrupt_event()
{
    return event;
}

// Windows gives a console program that Ctrl-C ends this exit code, and
// nothing to raise again: the program ends with it.
int raise_interrupt_again()
{
    return static_cast<int>(control_c_exit);
}

void stop_watching_interrupts()
{
    SetConsoleCtrlHandler(on_console_event, FALSE);
    InterlockedExchange(&caught, 0);
    if (event) {
        CloseHandle(event);
        event = nullptr;
    }
}

// A write to a pipe whose reader has gone fails on Windows, and ends nothing.
void ignore_broken_pipe()
{
}
