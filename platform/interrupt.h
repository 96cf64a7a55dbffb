// Ctrl-C and its kin stop a run at the next step boundary, never in the middle
// of a transfer, so that the run can say what it left the unit holding.
#pragma once

namespace platform {

// Catches the platform's interrupts from here on.
void watch_interrupts();

// Whether an interrupt has arrived.
bool interrupted();

// The status a shell shows for a process that a signal ended: 128 and the
// signal's number. A run ends with it when the interrupt it raises again is
// blocked; a station reads it back from a child that ended so.
constexpr int exit_status_for_signal(int signal_number)
{
    return 128 + signal_number;
}

// For the program's top alone, once a run it started was interrupted: raises
// the interrupt that came again with its default action, so that the process
// ends as the interrupt would have ended it had it not been caught, and callers
// see the status they always saw (README, "Interrupted runs"). Returns the exit
// status to end with should the process still be running (the signal blocked
// by whoever started it).
int raise_interrupt_again();

// Restores the actions watch_interrupts() changed and forgets an interrupt that
// came, so that a process can begin another run afresh (the tests do).
void stop_watching_interrupts();

// From here on, a write to a pipe whose reader has gone fails and is dropped
// rather than ending the process (POSIX: SIGPIPE ignored; Windows ends nothing
// for it): a station's child flashes its unit to the end even when the station
// that read its lines has died. Here with the interrupts, the other signals
// the program changes.
void ignore_broken_pipe();

}  // namespace platform
