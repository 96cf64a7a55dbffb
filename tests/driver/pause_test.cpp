// The real pauses: whatever they learn about the kernel's wake-ups, they are
// never shorter than asked, unless an interrupt ends them.
#include "platform/interrupt.h"
#include "platform/pause.h"
#if !defined(_WIN32)
#include "platform/pause_starvation.h"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <thread>
#if FLASHER_LINUX_EXTRAS
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono;

TEST(Pause, NeverShorterThanAsked)
{
    const microseconds lengths[] = {1000us, 1000us, 1us, 1000us, 20000us, 1000us, 0us, 3000us};
    for (int round = 0; round < 20; ++round) {
        for (const microseconds length : lengths) {
            const auto start = steady_clock::now();
            platform::pause_for(length);
            const auto took = steady_clock::now() - start;
            EXPECT_GE(took, length) << "round " << round;
        }
    }
}

// A pause, in a child of its own since the interrupt it catches stays caught:
// it must end before its length. The length is long enough that no machine,
// however busy, takes it to deliver the signal: only a pause waited out does.
[[noreturn]] void pause_and_exit(const char* name)
{
    constexpr seconds length{60};
    const auto start = steady_clock::now();
    platform::pause_for(length);
    const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
    std::fprintf(stderr, "%s: paused %lld ms\n", name, static_cast<long long>(took.count()));
    std::_Exit(platform::interrupted() && took < length ? 0 : 1);
}

TEST(PauseDeathTest, EndsEarlyWhenAnInterruptArrives)
{
    EXPECT_EXIT(
        {
            platform::watch_interrupts();
            const pthread_t pausing = pthread_self();
            std::thread([pausing] {
                std::this_thread::sleep_for(milliseconds(100));
                pthread_kill(pausing, SIGINT);
            }).detach();
            pause_and_exit("signal after 100 ms");
        },
        testing::ExitedWithCode(0), "");
}

// A transfer or a search the signal landed in is followed by a pause: the run
// must not wait it out before it stops.
TEST(PauseDeathTest, DoesNotStartOnceAnInterruptArrived)
{
    EXPECT_EXIT(
        {
            platform::watch_interrupts();
            std::raise(SIGTERM);
            pause_and_exit("signal before");
        },
        testing::ExitedWithCode(0), "");
}

#if !defined(_WIN32)
// When the pausing thread waits long to run once woken, the cores count as
// starved, and the pauses sleep plainly; with a margin each way, so that a
// wait near the limit keeps the pauses as they were.
TEST(Pause, StarvedCoresAreToldByTheWaitForACore)
{
    struct Case {
        const char* name;
        bool starved;
        unsigned long long waited_ns;
        unsigned long long turns;
        bool expected;
    };
    // The bound of a 1 ms pause: 20 us. Starved above 60 us a turn; no longer under 30 us.
    constexpr long long bound_ns = 20000;
    const Case cases[] = {
        {"a short wait", false, 64 * 10000ULL, 64, false},
        {"just under three bounds", false, 64 * 60000ULL, 64, false},
        {"over three bounds", false, 64 * 60001ULL, 64, true},
        {"starved, back near the bound", true, 64 * 40000ULL, 64, true},
        {"starved, at half the limit", true, 64 * 30000ULL, 64, true},
        {"starved, under half the limit", true, 64 * 29999ULL, 64, false},
        {"no turn, starved", true, 0, 0, true},
        {"no turn, not starved", false, 5000000, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::starved_after(c.starved, c.waited_ns, c.turns, bound_ns), c.expected) << c.name;
}
#endif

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

// The time slice the scheduler gives the calling thread, as the kernel reports
// it (0 where the kernel reports none, before Linux 6.12).
std::uint64_t time_slice_ns()
{
    SchedulingAttributes attributes{};
    if (syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0)
        return 0;
    return attributes.runtime_ns;
}

// The first pause of a process asks the scheduler for its shortest time slice,
// 0.1 ms, so that a woken pause takes the core from a busy program at once;
// under any other policy it asks for nothing. The thread's policy and nice
// value, which a user may have set on the program, stay as they were. Each
// case in a child of its own, as the first pause there. Where the kernel
// reports no slice, only the policy and nice value are checked.
TEST(PauseDeathTest, AsksForTheShortSliceAndKeepsThePolicyAndTheNiceValue)
{
    struct Case {
        int policy;
        int nice;
        bool short_slice;
    };
    constexpr std::uint64_t short_slice_ns = 100000;
    for (const Case c : {Case{SCHED_OTHER, 7, true}, Case{SCHED_BATCH, 3, false}, Case{SCHED_IDLE, 0, false}}) {
        EXPECT_EXIT(
            {
                const sched_param no_priority{};
                if (sched_setscheduler(0, c.policy, &no_priority) != 0 ||
                    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), c.nice) != 0)
                    std::_Exit(2);
                const std::uint64_t slice_before = time_slice_ns();
                platform::pause_for(1us);
                const std::uint64_t slice = time_slice_ns();
                const int policy = sched_getscheduler(0);
                errno = 0;
                const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
                std::fprintf(stderr, "policy %d nice %d slice %llu ns, %llu ns before\n", policy, nice,
                             static_cast<unsigned long long>(slice), static_cast<unsigned long long>(slice_before));
                const bool slice_right = slice_before == 0 || slice == (c.short_slice ? short_slice_ns : slice_before);
                std::_Exit(policy == c.policy && nice == c.nice && errno == 0 && slice_right ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << "policy " << c.policy << ", nice " << c.nice;
    }
}
#endif

}  // namespace
