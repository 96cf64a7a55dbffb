// How a child's end becomes a unit's ending: its kind and message, which the
// record keeps, and the words of its result line.
#include "station/unit_ending.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

struct EndingCase {
    const char* name;
    Ending ending;
    int code;
    const char* last_line;
    RunResult kind;
    const char* message;
    const char* text;
};

void PrintTo(const EndingCase& c, std::ostream* out)
{
    *out << c.name;
}

class UnitEndingOf : public testing::TestWithParam<EndingCase> { };

TEST_P(UnitEndingOf, KindMessageAndResultLine)
{
    const EndingCase& c = GetParam();
    Child child;
    child.ending = c.ending;
    child.code = c.code;
    child.last_line = c.last_line;

    const UnitEnding ending = ending_of(child);
    EXPECT_EQ(ending.kind, c.kind);
    EXPECT_EQ(ending.message, c.message);
    EXPECT_EQ(ending_text(ending), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnitEndingOf,
    testing::Values(EndingCase{"Done", Ending::done, 0, "page: 3  ", RunResult::done, "", "done"},
                    EndingCase{"Interrupted", Ending::interrupted, 130,
                               "interrupted after the erase; flash the unit again", RunResult::interrupted, "",
                               "interrupted"},
                    // The message is the whole last line, even one that itself says "failed: ".
                    EndingCase{"FailedWithItsLastLine", Ending::failed, 1, "failed: erase error", RunResult::failed,
                               "failed: erase error", "failed: failed: erase error"},
                    EndingCase{"FailedSilentlyGivesItsStatus", Ending::failed, 3, "", RunResult::failed,
                               "ended with status 3", "failed: ended with status 3"},
                    EndingCase{"SignalledGivesTheSignal", Ending::signalled, SIGKILL, "going", RunResult::failed,
                               "ended by signal 9", "failed: ended by signal 9"}),
    [](const testing::TestParamInfo<EndingCase>& param) { return std::string(param.param.name); });

}  // namespace
