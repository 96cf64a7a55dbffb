// The search for units, the same for one run and for the station: 16 attempts,
// a second apart, each miss followed by the build's retry line.
#pragma once

#include "flasher/build_values.h"

#include <chrono>

inline constexpr int search_attempts = 16;
inline constexpr std::chrono::milliseconds search_pause{1000};

// What one attempt of a search found.
enum class Attempt {
    found,
    missed,   // nothing this time: the retry line, the pause, and again
    refused,  // the attempt said why on its own line; the search ends at once
};

// Calls attempt() until it finds or refuses, at most search_attempts times.
// After the last miss it prints the give-up line and returns missed. An
// interrupt ends the search: the interrupted line, then the process ends as
// the signal would.
Attempt search(const BuildValues& values, Attempt (*attempt)(void* context), void* context);

// search() over a callable: the run and the station each search for what they need.
template <typename Try>
Attempt search(const BuildValues& values, Try&& attempt)
{
    return search(values, [](void* context) { return (*static_cast<Try*>(context))(); }, &attempt);
}
