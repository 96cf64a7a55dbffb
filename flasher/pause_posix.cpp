// Pauses for the POSIX build. They must never be short, and every microsecond
// over adds up across the 16,384 chunk pauses of a full image: sleep to an
// absolute deadline on the monotonic clock, so that a wake-up by a signal
// resumes rather than restarts.
#include "pause.h"

#include <cerrno>
#include <ctime>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace {

timespec now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

timespec plus(timespec t, std::chrono::microseconds length)
{
    const long long ns = t.tv_nsec + (length.count() % 1000000) * 1000;
    t.tv_sec += static_cast<time_t>(length.count() / 1000000 + ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

} // namespace

void pause_for(std::chrono::microseconds length)
{
    const timespec deadline = plus(now(), length);
#if defined(__linux__)
    // The default slack of 50 us would be 5 % of every chunk pause.
    static const bool slack_set = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)slack_set;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
#else
    // No absolute sleep here: sleep what is left until the deadline has passed.
    for (;;) {
        const timespec t = now();
        const long long ns = (deadline.tv_sec - t.tv_sec) * 1000000000LL + (deadline.tv_nsec - t.tv_nsec);
        if (ns <= 0)
            break;
        const timespec left{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        nanosleep(&left, nullptr);
    }
#endif
}
