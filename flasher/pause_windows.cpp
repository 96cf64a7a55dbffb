// Pauses for the Windows build, which sleeps in whole milliseconds.
#include "flasher/pause.h"

#include <windows.h>

void pause_for(std::chrono::microseconds length)
{
    Sleep(static_cast<DWORD>((length.count() + 999) / 1000));
}
