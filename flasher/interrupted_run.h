// What an interrupted run says it left the unit holding, before the program's
// top ends the process as the interrupt would have ended it.
#pragma once

#include <string>

namespace flasher {

// How far a run got.
struct Progress {
    bool erase_sent = false;
    int pages_sent = 0;
};

// The line that says what the unit holds.
std::string interrupted_line(const Progress& progress, bool erase_only);

}  // namespace flasher
