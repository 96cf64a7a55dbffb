/*
 * Keeps the pauses asked for in one list and passes them to a hook, so no time is spent waiting.
 */
#include "tests/support/recorded_pauses.h"

#include "platform/pause.h"

namespace {
PauseNote noted = nullptr;
}  // namespace

std::vector<std::chrono::microseconds>& recorded_pauses()
{
    static std::vector<std::chrono::microseconds> pauses;
    return pauses;
}

void note_pauses(PauseNote note)
{
    noted = note;
}

// Replaces the platform's pause.
void platform::pause_for(std::chrono::microseconds length)
{
    // Recorded first, so the list already holds it when the hook runs.
    recorded_pauses().push_back(length);
    if (noted)
        noted(length);
}
