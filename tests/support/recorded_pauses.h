// The tests' pause_for, in place of the platform's sleep: records each pause
// instead of waiting, and hands it on to the transport's log when one asked.
#pragma once

#include <chrono>
#include <vector>

// Every pause since the caller last cleared them, in order.
std::vector<std::chrono::microseconds>& recorded_pauses();

// Called with each pause as it is recorded; nullptr for none.
using PauseNote = void (*)(std::chrono::microseconds length);
void note_pauses(PauseNote note);
