// Every line the program prints for people goes to standard error through here.
#pragma once

#include <string_view>

namespace flasher {

[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);
void say(std::string_view line);

// Where standard error is the journal, a station's lines say how much they
// matter, so that the warnings list exactly the units that failed.
enum class Rank {
    ordinary,  // as any other line: no mark
    warning,   // a unit's run failed
    error,     // the station itself failed
};

// From now on, failures are ranked: only a station asks for it, and only
// where standard error is the journal does it change a line.
void rank_failures();

// A line that reports a failure of the program itself: an error, once ranked.
[[gnu::format(printf, 1, 2)]] void say_failure(const char* format, ...);

// One whole line at its rank: the journal's "<N>" in front once ranked.
void say_ranked(Rank rank, std::string_view line);

// The line as it goes to standard error at this rank, with ranking on where
// standard error is the journal.
std::string_view rank_mark(Rank rank, bool to_journal);

}  // namespace flasher
