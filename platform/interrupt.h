// Ctrl-C and its kin stop a run at the next step boundary, never in the middle
// of a transfer, so that the run can say what it left the unit holding.
#pragma once

// Catches the platform's interrupts from here on.
void watch_interrupts();

// Whether an interrupt has arrived.
bool interrupted();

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

// From here on, output to a reader that has gone fails and is dropped rather
// than ending the process: a station's child flashes its unit to the end even
// when the station that read its lines has died.
void outlive_the_reader();
