// The live view of a station's units, for the person at the station: while
// standard error is a terminal, one line per unit redrawn in place (its name,
// a bar of the pages sent, its state), with every other line printed above
// them, where it stays. Off, the station prints its plain lines as it always
// did (station/output.h).
#pragma once

#include "station/output.h"

#include <memory>
#include <string>
#include <string_view>

namespace station {

// The view on standard error, once terminal_takes_view has said it takes it.
// image_pages: the pages each run sends; negative: erase only.
std::unique_ptr<StationOutput> live_view(int image_pages);

// One unit line, at most columns - 1 characters, so that it never wraps.
// pages_sent and image_pages as live_view's; erase only has no bar.
std::string view_unit_line(std::string_view name, int pages_sent, int image_pages, std::string_view state, int columns);

}  // namespace station
