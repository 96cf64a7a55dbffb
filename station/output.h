// What a station prints while its units run, behind one interface: plain lines,
// or the live view for a person at a terminal (station/live_view.h). The
// stations and the relay call it the same way for both; the lines for scripts
// are the same either way, since only the live view draws unit lines.
#pragma once

#include "flasher/say.h"

#include <memory>
#include <string>
#include <string_view>

namespace station {

// The states a station gives a unit line before the unit's run says more.
inline constexpr std::string_view searching_state = "searching";
// A unit not taken yet, and why: "waiting: WHY"; the station says it in a line too.
inline std::string waiting_state(std::string_view why)
{
    return std::string("waiting: ").append(why);
}

class StationOutput {
public:
    virtual ~StationOutput() = default;

    // A unit line from now on, in the state given; returns its number. Plain
    // lines draw none and return -1, which the calls below take and ignore.
    virtual int add_unit(std::string_view name, std::string_view state) = 0;
    // The unit line goes at the next redraw.
    virtual void remove_unit(int unit) = 0;
    virtual void set_state(int unit, std::string_view state) = 0;

    // A line a unit's run printed, without its newline: plain, behind `prefix`;
    // in the live view, its progress goes into the unit line. pages: what the
    // line says of the pages sent, as the relay read it (run_lines::pages_after).
    virtual void child_line(int unit, std::string_view prefix, std::string_view line, int pages) = 0;
    // A line of the station's own, with its newline; plain, at its rank where
    // standard error is the journal.
    virtual void station_line(std::string_view text, flasher::Rank rank) = 0;

    // Redraws when something changed and the last redraw is long enough ago.
    virtual void tick() = 0;
    // The longest the station may sleep, from wanted_ms (negative: as long as
    // it takes), so that a redraw that is due is not late.
    virtual int wait_ms(int wanted_ms) = 0;
    // Prints what is left to print and hands the terminal back.
    virtual void end() = 0;
};

// The live view when standard error is a terminal that takes it (and TERM is
// not "dumb"), plain lines otherwise. image_pages: the pages each run sends;
// negative: erase only.
std::unique_ptr<StationOutput> open_station_output(int image_pages);

// Plain lines, whatever standard error is.
std::unique_ptr<StationOutput> plain_lines();

}  // namespace station
