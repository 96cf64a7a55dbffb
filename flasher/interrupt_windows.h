// The event the console's interrupts set, for pauses that wait on it.
#pragma once

#include <windows.h>

HANDLE interrupt_event();
