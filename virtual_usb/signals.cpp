#include "virtual_usb/signals.h"

#include <array>
#include <pthread.h>

namespace virtual_usb {

namespace {

constexpr std::array held_signals = {SIGINT, SIGTERM};

volatile sig_atomic_t usr1_count = 0;

void on_usr1(int)
{
    usr1_count = usr1_count + 1;
}

// Until the child is reaped its pid cannot be reused, so a signal passed on
// reaches no other process.
volatile sig_atomic_t child_pid = 0;

void pass_on(int signal)
{
    if (child_pid > 0)
        kill(child_pid, signal);
}

void set_held_signals(int how)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : held_signals)
        sigaddset(&set, signal);
    // SIGUSR1 makes a unit's change happen: the main thread's to take too.
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(how, &set, nullptr);
}

}  // namespace

void hold_signals()
{
    set_held_signals(SIG_BLOCK);
}

void release_held_signals()
{
    set_held_signals(SIG_UNBLOCK);
}

sigset_t pass_signals_to(pid_t child)
{
    child_pid = child;
    for (const int signal : held_signals) {
        struct sigaction action { };
        sigaction(signal, nullptr, &action);
        if (action.sa_handler == SIG_IGN)
            continue;
        action.sa_handler = pass_on;
        action.sa_flags = 0;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
    struct sigaction usr1 { };
    usr1.sa_handler = on_usr1;
    sigaction(SIGUSR1, &usr1, nullptr);
    set_held_signals(SIG_UNBLOCK);
    sigset_t usr1_set;
    sigemptyset(&usr1_set);
    sigaddset(&usr1_set, SIGUSR1);
    sigset_t waiting_mask;
    pthread_sigmask(SIG_BLOCK, &usr1_set, &waiting_mask);
    sigdelset(&waiting_mask, SIGUSR1);
    return waiting_mask;
}

void stop_passing_signals()
{
    hold_signals();
    child_pid = 0;
}

int usr1_received()
{
    return usr1_count;
}

}  // namespace virtual_usb
