// The device is given time to work by pausing; each platform sleeps its own way.
#pragma once

#include <chrono>

namespace platform {

// Sleeps at least `length`, counted from the call, unless an interrupt
// arrives meanwhile (platform/interrupt.h): then it returns at once.
void pause_for(std::chrono::microseconds length);

}  // namespace platform
