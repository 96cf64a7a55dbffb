// The device is given time to work by pausing; each platform sleeps its own way.
#pragma once

#include <chrono>

// Sleeps at least `length`, counted from the call.
void pause_for(std::chrono::microseconds length);
