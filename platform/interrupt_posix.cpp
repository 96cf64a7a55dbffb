// SIGINT and SIGTERM, caught without SA_RESTART so that a pause in progress
// wakes at once with EINTR; SIGPIPE ignored where a run must outlive its reader.
#include "platform/interrupt.h"

#include <csignal>
#include <initializer_list>

namespace platform {

namespace {

volatile std::sig_atomic_t caught = 0;

void on_signal(int signal_number)
{
    caught = signal_number;
}

}  // namespace

void watch_interrupts()
{
    struct sigaction action { };
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM})
        sigaction(signal_number, &action, nullptr);
}

bool interrupted()
{
    return caught != 0;
}

int raise_interrupt_again()
{
    const int signal_number = caught != 0 ? caught : SIGINT;
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    // Blocked by whoever started us: the shell's number for it.
    return exit_status_for_signal(signal_number);
}

void stop_watching_interrupts()
{
    for (int signal_number : {SIGINT, SIGTERM})
        std::signal(signal_number, SIG_DFL);
    caught = 0;
}

void ignore_broken_pipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace platform
