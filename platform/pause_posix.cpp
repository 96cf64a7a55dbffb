// Pauses for the POSIX build. They must never be short, and every microsecond
// over adds up across the 16,384 chunk pauses of a full image. So each pause
// sleeps to a deadline on the monotonic clock, woken a little early, and waits
// out the rest on the clock. An interrupt ends it early: the caught signal
// wakes the sleep with EINTR.
//
// The wait on the clock keeps the core. Handing it to other ready work
// meanwhile (sched_yield) costs nothing on an idle machine, but beside a
// build or any other CPU-bound program the yield gives that program its whole
// time slice, and a 1 ms pause turns into several.
//
// How early is learnt from how late the kernel wakes: the lateness that nine
// wake-ups in ten stay under, so that most pauses end on time. It is bounded
// by a fiftieth of the pause (20 us of 1 ms), which bounds what the wait on
// the clock costs in CPU, and on a crowded station what the waiting ones take
// from the others that must wake on time. A wake-up later than the bound is
// not chased; waiting longer on the clock would only crowd the cores further.
// When the wake-ups scatter over more than the bound, many others are waking
// on the same cores, and the bound is halved: on a crowded station beside
// CPU-bound programs the waits on the clock then hold the others up less, and
// a unit alone, whose wake-ups come within a few microseconds of each other,
// keeps the whole bound.
//
// On Linux the pausing thread also asks the scheduler for the shortest time
// slice it grants (0.1 ms; Linux 6.12 and later honour it, older kernels
// ignore it), so that a pause that wakes beside a CPU-bound program takes the
// core from it at once, instead of after that program's slice of a few ms.
// Its policy and nice value stay as they were.
//
// When the cores are starved, waking on time no longer depends on the pause:
// a woken pause waits its turn behind other ready work, for several times the
// bound. That is what a station run as a service meets beside busy programs:
// all its units share one control group, which the scheduler weighs as one
// program against each busy one. Waking early then gains nothing, and the
// fine timer slack, one timer interrupt and one wake-up of the group per
// pause, costs each unit as much CPU again as a plain sleep, which its
// neighbours pay for in waiting. So on Linux, every 64 pauses, the thread
// reads from the scheduler's statistics how long it has waited to run once
// woken; while that wait is above three times the bound it sleeps plainly to
// the deadline, with the timer slack it had, as a plain sleep does, and it
// goes back to the early wake when the wait falls under half of that.
#include "platform/pause.h"

#include "platform/interrupt.h"
#include "platform/pause_starvation.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#if FLASHER_LINUX_EXTRAS
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace platform {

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

// How late the kernel woke the last pauses, and what is taken from them,
// chosen anew every eight pauses, from the first eight on: the early wake-up,
// the lateness that nine in ten wake-ups stay under; and the scatter, how far
// apart the tenth and the ninetieth in a hundred lie.
std::array<long long, 64> lateness_ns{};
std::size_t recorded = 0;
long long early_ns = 0;
long long scatter_ns = 0;

void record_lateness(long long late)
{
    lateness_ns[recorded++ % lateness_ns.size()] = late;
    if (recorded % 8 == 0) {
        std::array<long long, lateness_ns.size()> sorted = lateness_ns;
        const std::size_t count = std::min(recorded, sorted.size());
        std::sort(sorted.begin(), sorted.begin() + static_cast<long>(count));
        early_ns = sorted[count * 9 / 10];
        scatter_ns = early_ns - sorted[count / 10];
    }
}

#if FLASHER_LINUX_EXTRAS
// The kernel's struct sched_attr, which not every C library declares.
struct SchedulingAttributes {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime_ns;
    std::uint64_t deadline_ns;
    std::uint64_t period_ns;
};

// Asks for the shortest time slice for the calling thread, if it runs under
// the ordinary policy, everything else as it was. Any failure leaves the
// thread as it was: the pauses only wake a little later beside busy programs.
void ask_for_short_slice()
{
    SchedulingAttributes attributes{};
    if (syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0 || attributes.policy != SCHED_OTHER)
        return;
    attributes.size = sizeof attributes;
    attributes.runtime_ns = 100000;
    syscall(SYS_sched_setattr, 0, &attributes, 0);
}

// The timer slack the pauses use while they wake early: the default of 50 us
// would be 5 % of every chunk pause. And the slack the thread had before its
// first pause, for its plain sleeps on starved cores.
constexpr unsigned long fine_slack = 1;
unsigned long plain_slack = 50000;

void use_fine_slack()
{
    const int slack = prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
    if (slack > 0)
        plain_slack = static_cast<unsigned long>(slack);
    prctl(PR_SET_TIMERSLACK, fine_slack, 0UL, 0UL, 0UL);
}

// Whether the cores are starved, judged from the scheduler's statistics of the
// pausing thread (/proc/thread-self/schedstat: the time it ran, the time it
// waited to run, and how many times it was given a core), read every 64
// pauses. Where the kernel keeps no such statistics, the cores never count
// as starved.
bool cores_starved = false;
int statistics = -2;
unsigned long long waited_before = 0;
unsigned long long turns_before = 0;

void judge_starvation(long long bound_ns)
{
    if (statistics == -2)
        statistics = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    char text[96];
    const ssize_t length = statistics < 0 ? -1 : pread(statistics, text, sizeof text - 1, 0);
    if (length <= 0)
        return;
    text[length] = '\0';
    char* end = nullptr;
    std::strtoull(text, &end, 10);
    const unsigned long long waited = std::strtoull(end, &end, 10);
    const unsigned long long turns = std::strtoull(end, &end, 10);
    if (turns_before > 0 && turns >= turns_before && waited >= waited_before) {
        const bool now_starved = starved_after(cores_starved, waited - waited_before, turns - turns_before, bound_ns);
        if (now_starved != cores_starved)
            prctl(PR_SET_TIMERSLACK, now_starved ? plain_slack : fine_slack, 0UL, 0UL, 0UL);
        cores_starved = now_starved;
    }
    waited_before = waited;
    turns_before = turns;
}
#endif

}  // namespace

bool starved_after(bool starved, unsigned long long waited_ns, unsigned long long turns, long long bound_ns)
{
    if (turns == 0 || bound_ns <= 0)
        return starved;
    const unsigned long long per_turn = waited_ns / turns;
    if (starved)
        return per_turn >= static_cast<unsigned long long>(bound_ns * 3 / 2);
    return per_turn > static_cast<unsigned long long>(bound_ns * 3);
}

void pause_for(std::chrono::microseconds length)
{
    // The signal may have landed in the transfer before: no sleep would wake for it.
    if (interrupted())
        return;
    const long long length_ns = length.count() * 1000;
    const long long deadline = now_ns() + length_ns;
    // However late the machine runs, a pause never waits more than a
    // fiftieth of itself on the clock, and half that on crowded cores.
    const long long bound = scatter_ns > length_ns / 50 ? length_ns / 100 : length_ns / 50;
#if FLASHER_LINUX_EXTRAS
    static const bool slack_set = (use_fine_slack(), true);
    (void)slack_set;
    static const bool slice_asked = (ask_for_short_slice(), true);
    (void)slice_asked;
    if (recorded % 64 == 63)
        judge_starvation(length_ns / 50);
    // On starved cores, a plain sleep to the deadline: never short, and no wait on the clock.
    const long long wake = cores_starved ? deadline : deadline - std::min(early_ns, bound);
    const timespec until = to_timespec(wake);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        if (interrupted())
            return;
    }
#else
    const long long wake = deadline - std::min(early_ns, bound);
    // No absolute sleep here: sleep what is left until the wake-up time.
    for (long long left = wake - now_ns(); left > 0 && !interrupted(); left = wake - now_ns()) {
        const timespec t = to_timespec(left);
        nanosleep(&t, nullptr);
    }
#endif
    record_lateness(now_ns() - wake);
    // Never short: what is left is waited out on the clock, keeping the core.
    while (now_ns() < deadline && !interrupted()) { }
}

}  // namespace platform
