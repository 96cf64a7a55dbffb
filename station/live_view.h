// The live view of a station's units, for the person at the station: while
// standard error is a terminal, one line per unit redrawn in place (its name,
// a bar of the pages sent, its state), with every other line printed above
// them, where it stays. Off, every call here but view_on is never made: the
// station prints its plain lines as it always did.
#pragma once

#include <string>
#include <string_view>

// Switches the view on when standard error is a terminal that takes it (and
// TERM is not "dumb"). image_pages: the pages each run sends; negative: erase
// only. Returns whether it is on.
bool view_begin(int image_pages);
bool view_on();

// A unit line, from now on, in the state given; returns its number.
int view_add(std::string_view name, std::string_view state);
// The unit line goes at the next redraw.
void view_remove(int unit);
void view_set_state(int unit, std::string_view state);

// A line a unit's run printed, without its newline: its progress goes into
// the unit line, anything else above the unit lines behind `prefix`.
void view_child_line(int unit, std::string_view prefix, std::string_view line);
// A line of the station's own, with its newline, above the unit lines.
void view_line(std::string_view text);

// Redraws when something changed and the last redraw is long enough ago.
void view_tick();
// The longest the station may sleep, from wanted_ms (negative: as long as it
// takes), so that a redraw that is due is not late.
int view_wait_ms(int wanted_ms);

// Prints what is left to print above, takes the unit lines away and hands the
// terminal back.
void view_end();

// One unit line, at most columns - 1 characters, so that it never wraps.
// pages_sent and image_pages as view_begin's; erase only has no bar.
std::string view_unit_line(std::string_view name, int pages_sent, int image_pages, std::string_view state, int columns);

// "page: N", as a run prints it after page N (from 0): the pages sent so far;
// -1 for any other line.
int pages_after(std::string_view line);
