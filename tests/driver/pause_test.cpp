// The real pauses: whatever they learn about the kernel's wake-ups, they are
// never shorter than asked, unless an interrupt ends them.
#include "platform/interrupt.h"
#include "platform/pause.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <csignal>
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
            pause_for(length);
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
    pause_for(length);
    const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
    std::fprintf(stderr, "%s: paused %lld ms\n", name, static_cast<long long>(took.count()));
    std::_Exit(interrupted() && took < length ? 0 : 1);
}

TEST(PauseDeathTest, EndsEarlyWhenAnInterruptArrives)
{
    EXPECT_EXIT(
        {
            watch_interrupts();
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
            watch_interrupts();
            std::raise(SIGTERM);
            pause_and_exit("signal before");
        },
        testing::ExitedWithCode(0), "");
}

#if FLASHER_LINUX_EXTRAS
// The first pause of a process asks the scheduler for a short time slice: the
// thread's policy and nice value, which a user may have set on the program,
// stay as they were. Each case in a child of its own, as the first pause there.
TEST(PauseDeathTest, KeepsThePolicyAndTheNiceValue)
{
    struct Case {
        int policy;
        int nice;
    };
    for (const Case c : {Case{SCHED_OTHER, 7}, Case{SCHED_BATCH, 3}, Case{SCHED_IDLE, 0}}) {
        EXPECT_EXIT(
            {
                const sched_param no_priority{};
                if (sched_setscheduler(0, c.policy, &no_priority) != 0 ||
                    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), c.nice) != 0)
                    std::_Exit(2);
                pause_for(1us);
                const int policy = sched_getscheduler(0);
                errno = 0;
                const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
                std::fprintf(stderr, "policy %d nice %d\n", policy, nice);
                std::_Exit(policy == c.policy && nice == c.nice && errno == 0 ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << "policy " << c.policy << ", nice " << c.nice;
    }
}
#endif

}  // namespace
