// The signals virtual-usb takes: SIGINT and SIGTERM, held back until the
// command runs and then passed on to it; SIGUSR1, which makes a unit's change
// happen.
#pragma once

#include <csignal>
#include <sys/types.h>

namespace virtual_usb {

// Holds back SIGINT, SIGTERM and SIGUSR1. Call it before the testbed starts its
// thread, which then never takes them; call it again once the command has
// ended, so that a signal waits for the record and the account, and then for
// nothing.
void hold_signals();

// In the command's process between fork and exec: the signals as they were
// before hold_signals().
void release_held_signals();

// From now on SIGINT and SIGTERM, unless ignored, go on to `child`, and each
// SIGUSR1 is counted; all three are let through. Returns the signal mask for
// the wait: SIGUSR1 is blocked again except inside that wait, so that none
// lands between a read of the count and the wait.
sigset_t pass_signals_to(pid_t child);

// SIGINT and SIGTERM reach no process any more: the child has ended.
void stop_passing_signals();

// How many SIGUSR1 have come since pass_signals_to().
int usr1_received();

}  // namespace virtual_usb
