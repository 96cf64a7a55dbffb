#include "tests/winusb/recorded_pauses.h"

#include "platform/pause.h"

std::vector<std::chrono::microseconds>& recorded_pauses()
{
    static std::vector<std::chrono::microseconds> pauses;
    return pauses;
}

// Stands in for the Windows build's pause (Sleep).
void pause_for(std::chrono::microseconds length)
{
    recorded_pauses().push_back(length);
}
