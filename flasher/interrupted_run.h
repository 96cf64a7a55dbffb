// What an interrupted run says it left the unit holding, before it ends as the
// interrupt would have ended it.
#pragma once

// How far a run got.
struct Progress {
    bool erase_sent = false;
    int pages_sent = 0;
};

[[noreturn]] void end_interrupted_run(const Progress& progress, bool erase_only);
