// The Windows side of the interrupts, for the pieces that wait on them and
// for the service, whose stop is an interrupt as Ctrl-C is.
#pragma once

#include <windows.h>

namespace platform {

// The exit code a process gets from Windows when Ctrl-C ends it.
inline constexpr DWORD control_c_exit = 0xC000013A;

// The event the console's interrupts set, for pauses that wait on it.
HANDLE interrupt_event();

// For a program that the service manager runs, before anything else: a
// service has no console, so it gets one of its own, which no one sees and
// every child it starts shares, as a console window's processes share it; any
// console it was started with is left. Its standard handles are left as the
// service manager gave them. From here on a
// Ctrl-C on that console never ends this process: only interrupt_everyone()
// stops it. Returns false when no console can be had.
bool keep_a_console_for_children();

// What Ctrl-C does, from the program itself: the interrupt is noted here at
// once, and a Ctrl-C goes to every process of this process's console, so that
// the children stop at their next step boundary and say what they left.
void interrupt_everyone();

}  // namespace platform
