// Ctrl-C, Ctrl-Break, a closed console and the system's shutdown. The handler
// runs on a thread of its own: it sets the event and, for a closed console or
// a shutdown, waits for the run to stop, since Windows ends the process as soon
// as the handler returns. A user's logoff is ignored: a console process that a
// service started gets one for every user who logs off, and the default
// handling would end a run part-way.
#include "platform/interrupt.h"
#include "platform/interrupt_windows.h"

#include <windows.h>

namespace platform {

namespace {

HANDLE event = nullptr;
volatile LONG caught = 0;

void note_interrupt()
{
    if (!event)
        event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    InterlockedExchange(&caught, 1);
    SetEvent(event);
}

BOOL WINAPI on_console_event(DWORD kind)
{
    switch (kind) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        note_interrupt();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        note_interrupt();
        Sleep(INFINITE);
        return TRUE;
    case CTRL_LOGOFF_EVENT:
        return TRUE;
    default:
        return FALSE;
    }
}

// A service's station: its console's Ctrl-C is the one it sends its children,
// and it has noted the interrupt itself before it sends it.
BOOL WINAPI on_service_console_event(DWORD kind)
{
    return kind == CTRL_C_EVENT || kind == CTRL_BREAK_EVENT || kind == CTRL_LOGOFF_EVENT;
}

}  // namespace

void watch_interrupts()
{
    if (!event)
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

bool keep_a_console_for_children()
{
    const DWORD kinds[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE given[3] = {};
    for (int i = 0; i < 3; ++i)
        given[i] = GetStdHandle(kinds[i]);
    // A console of its own, never one it was started with (Wine's service
    // manager hands its own to the services it starts): the Ctrl-C it sends
    // there must reach only the station and its runs.
    FreeConsole();
    if (!AllocConsole())
        return false;
    for (int i = 0; i < 3; ++i)
        SetStdHandle(kinds[i], given[i]);
    if (!event)
        event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return SetConsoleCtrlHandler(on_service_console_event, TRUE) != 0;
}

void interrupt_everyone()
{
    note_interrupt();
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
}

}  // namespace platform
