// Pauses for the POSIX build. They must never be short, and every microsecond
// over adds up across the 16,384 chunk pauses of a full image. So each pause
// sleeps to an absolute deadline on the monotonic clock, woken a little early
// by as much as the kernel has lately been late, and waits out the rest. An
// interrupt ends it early: the caught signal wakes the sleep with EINTR.
#include "platform/pause.h"

#include "platform/interrupt.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace {

long long now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

timespec to_timespec(long long ns)
{
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// How late the kernel wakes us, learned over the pauses so far.
long long wake_latency_ns = 0;

} // namespace

void pause_for(std::chrono::microseconds length)
{
    // The signal may have landed in the transfer before: no sleep would wake for it.
    if (interrupted())
        return;
    const long long length_ns = length.count() * 1000;
    const long long deadline = now_ns() + length_ns;
    const long long wake = deadline - std::min(wake_latency_ns, length_ns / 2);
#if defined(__linux__)
    // The default slack of 50 us would be 5 % of every chunk pause.
    static const bool slack_set = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)slack_set;
    const timespec until = to_timespec(wake);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        if (interrupted())
            return;
    }
#else
    // No absolute sleep here: sleep what is left until the wake-up time.
    for (long long left = wake - now_ns(); left > 0 && !interrupted(); left = wake - now_ns()) {
        const timespec t = to_timespec(left);
        nanosleep(&t, nullptr);
    }
#endif
    // One very late wake-up (the machine was busy) must not make every later
    // pause spin: a single lateness counts for at most a quarter of the pause.
    const long long late = now_ns() - wake;
    wake_latency_ns += (std::min(late, length_ns / 4) - wake_latency_ns) / 8;
    // Never short: the last microseconds are waited out on the clock.
    while (now_ns() < deadline && !interrupted()) {
    }
}
