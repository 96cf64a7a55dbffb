// The reference the benchmark sets beside the real pauses: a plain usleep of
// the pause's length, as a flasher written without care for the pauses would
// sleep. Ends early on an interrupt, as the real ones do.
#include "platform/interrupt.h"
#include "platform/pause.h"

#include <unistd.h>

namespace platform {

void pause_for(std::chrono::microseconds length)
{
    if (!interrupted())
        usleep(static_cast<useconds_t>(length.count()));
}

}  // namespace platform
