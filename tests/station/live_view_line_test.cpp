// The live view's unit line: what it shows at each width, and that it never
// reaches the last column, where a terminal would wrap it.
#include "station/live_view.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>

namespace {

struct LineCase {
    int pages_sent;
    int image_pages;  // negative: erase only
    const char* state;
    int columns;
    const char* line;
};

const LineCase line_cases[] = {
    {0, 512, "searching", 80, "3-1 A1  [----------------------------------------] 0/512  searching"},
    {256, 512, "flashing", 80, "3-1 A1  [####################--------------------] 256/512  flashing"},
    {512, 512, "done", 80, "3-1 A1  [########################################] 512/512  done"},
    // Narrower: the bar gives way first, then the line is cut.
    {3, 12, "flashing", 40, "3-1 A1  [###-----------] 3/12  flashing"},
    {3, 12, "flashing", 31, "3-1 A1  [#----] 3/12  flashing"},
    {3, 12, "flashing", 30, "3-1 A1 3/12  flashing"},
    {3, 12, "failed: error during flashing", 30, "3-1 A1 3/12  failed: error du"},
    {0, -1, "erased", 80, "3-1 A1  erased"},
    {0, -1, "erasing", 8, "3-1 A1 "},
    {0, 0, "done", 40, "3-1 A1  [###################] 0/0  done"},
    {1, 1, "done", 1, ""},
};

TEST(LiveViewLine, FitsTheWidthAndShowsTheBarWhereThereIsRoom)
{
    for (const LineCase& c : line_cases) {
        const std::string line = station::view_unit_line("3-1 A1", c.pages_sent, c.image_pages, c.state, c.columns);
        EXPECT_EQ(line, c.line) << c.columns << " columns, " << c.state;
        EXPECT_LT(static_cast<int>(line.size()), std::max(c.columns, 1));
    }
}

}  // namespace
