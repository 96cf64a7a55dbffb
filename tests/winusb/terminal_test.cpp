// The live view's Windows terminal (station/terminal_windows.cpp) over a
// stand-in console: when it takes the view, what it asks of the console, and
// what it puts back.
#include "console.h"
#include "station/terminal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr DWORD plain = 0x0003;  // processed output, wrap at the end of a line
constexpr DWORD vt = 0x0004;     // ENABLE_VIRTUAL_TERMINAL_PROCESSING

struct TerminalCase {
    const char* name;
    std::optional<std::string> term;  // none: TERM unset, as Windows leaves it
    console_standin::Console console;
    bool takes_view;
    std::vector<DWORD> modes_set;  // by terminal_takes_view
    DWORD mode_after_restore;
};

void PrintTo(const TerminalCase& c, std::ostream* out)
{
    *out << c.name;
}

const TerminalCase terminal_cases[] = {
    {"console_switched_to_vt", {}, {}, true, {plain | vt}, plain},
    {"console_already_vt", {}, {.mode = plain | vt}, true, {}, plain | vt},
    {"term_other_than_dumb", "xterm-256color", {}, true, {plain | vt}, plain},
    {"term_dumb_plain_lines", "dumb", {}, false, {}, plain},
    {"term_dumb_on_a_vt_console", "dumb", {.mode = plain | vt}, false, {}, plain | vt},
    {"console_refuses_vt", {}, {.refuses_vt = true}, false, {plain | vt}, plain},
    {"not_a_console", {}, {.present = false}, false, {}, plain},
};

class TerminalOnConsoleStandin : public testing::TestWithParam<TerminalCase> {
protected:
    void TearDown() override { unsetenv("TERM"); }
};

TEST_P(TerminalOnConsoleStandin, TakesTheViewOnlyWhereTheConsoleDrawsIt)
{
    const TerminalCase& c = GetParam();
    if (c.term)
        setenv("TERM", c.term->c_str(), 1);
    else
        unsetenv("TERM");
    console_standin::reset(c.console);

    EXPECT_EQ(station::terminal_takes_view(), c.takes_view);
    EXPECT_EQ(console_standin::modes_set(), c.modes_set);
    if (c.takes_view) {
        EXPECT_EQ(station::terminal_size().columns, c.console.columns);
        EXPECT_EQ(station::terminal_size().rows, c.console.rows);
    }
    station::terminal_restore();
    EXPECT_EQ(console_standin::mode_now(), c.mode_after_restore);
}

INSTANTIATE_TEST_SUITE_P(Consoles, TerminalOnConsoleStandin, testing::ValuesIn(terminal_cases),
                         [](const testing::TestParamInfo<TerminalCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

}  // namespace
