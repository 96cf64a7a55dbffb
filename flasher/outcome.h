// How a run of the program ended, handed up to the program's top, which alone
// ends the process: with the status, or, after an interrupt, by raising the
// same signal again, so that a shell sees what it always saw (130, 143).
#pragma once

namespace flasher {

struct Outcome {
    int status = 0;
    bool interrupted = false;  // the run said what it left; the top raises the interrupt again
};

}  // namespace flasher
