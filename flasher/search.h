// The search for units, the same for one run and for the station: 16 attempts,
// a second apart, each miss followed by the build's retry line.
#pragma once

#include "flasher/build_values.h"

#include <chrono>

namespace flasher {

inline constexpr int search_attempts = 16;
inline constexpr std::chrono::milliseconds search_pause{1000};

// What one attempt of a search found.
enum class Attempt {
    found,
    missed,       // nothing this time: the retry line, the pause, and again
    refused,      // the attempt knows why; the search ends at once
    interrupted,  // an interrupt came: nothing more is tried
};

// Calls attempt() until it finds or refuses, at most search_attempts times.
// After the last miss it returns missed, and the caller ends the run with the
// build's give-up line; after an interrupt, interrupted, and the caller ends
// the run as interrupted while searching.
Attempt search(const BuildValues& values, Attempt (*attempt)(void* context), void* context);

// search() over a callable: the run and the station each search for what they need.
template <typename Try>
Attempt search(const BuildValues& values, Try&& attempt)
{
    return search(
        values, [](void* context) { return (*static_cast<Try*>(context))(); }, &attempt);
}

}  // namespace flasher
