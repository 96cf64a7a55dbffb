// Ctrl-C and its kin stop a run at the next step boundary, never in the middle
// of a transfer, so that the run can say what it left the unit holding.
#pragma once

// Catches the platform's interrupts from here on.
void watch_interrupts();

// Whether an interrupt has arrived.
bool interrupted();

// Ends the process as the interrupt would have ended it had it not been caught,
// so that callers see the status they always saw (README, "Interrupted runs").
[[noreturn]] void end_as_interrupted();

// From here on, output to a reader that has gone fails and is dropped rather
// than ending the process: a station's child flashes its unit to the end even
// when the station that read its lines has died.
void outlive_the_reader();
