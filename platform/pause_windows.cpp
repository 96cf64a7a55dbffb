// Pauses for the Windows build, which sleeps in whole milliseconds. The wait
// ends early when an interrupt sets the event.
#include "platform/interrupt_windows.h"
#include "platform/pause.h"

#include <windows.h>

namespace platform {

void pause_for(std::chrono::microseconds length)
{
    const DWORD milliseconds = static_cast<DWORD>((length.count() + 999) / 1000);
    if (HANDLE event = interrupt_event())
        WaitForSingleObject(event, milliseconds);
    else
        Sleep(milliseconds);
}

}  // namespace platform
