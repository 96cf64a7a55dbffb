// The page line as a run writes it and as a station reads it back.
#include "flasher/run_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RunLines, PageLineReadsBackAsThePagesSent)
{
    for (const int page : {0, 1, 9, 10, 99, 100, 255, 256, 511, 65535})
        EXPECT_EQ(flasher::run_lines::pages_after(flasher::run_lines::page_line(page)), page + 1)
            << flasher::run_lines::page_line(page);
}

TEST(RunLines, OnlyAPageLineSaysPages)
{
    const char* const others[] = {
        "",
        "erased",
        "continuing with flashing",
        "page:",
        "page: ",
        "page:   ",
        "page: x",
        "page: 1x",
        "page: -1",
        "page:  1",
        "Page: 1",
        "page 1",
        "[1-1 A1] page: 1",
        "page: 1.0",
        "page: 99999999999",
    };
    for (const char* line : others)
        EXPECT_EQ(flasher::run_lines::pages_after(line), -1) << '"' << line << '"';
}

}  // namespace
