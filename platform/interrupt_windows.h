// The Windows side of the interrupts, for the pieces that wait on them.
#pragma once

#include <windows.h>

// The exit code a process gets from Windows when Ctrl-C ends it.
inline constexpr DWORD control_c_exit = 0xC000013A;

// The event the console's interrupts set, for pauses that wait on it.
HANDLE interrupt_event();
