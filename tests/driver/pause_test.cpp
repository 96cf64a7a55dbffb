// The real pauses: whatever they learn about the kernel's wake-ups, they are
// never shorter than asked.
#include "flasher/pause.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(Pause, NeverShorterThanAsked)
{
    using namespace std::chrono;
    const microseconds lengths[] = {1000us, 1000us, 1us, 1000us, 20000us, 1000us, 0us, 3000us};
    for (int round = 0; round < 20; ++round) {
        for (const microseconds length : lengths) {
            const auto start = steady_clock::now();
            pause_for(length);
            const auto took = steady_clock::now() - start;
            EXPECT_GE(took, length) << "round " << round;
        }
    }
}

} // namespace
