// How a child's end becomes a unit's ending: its kind and message, which the
// record keeps, and the words of its result line; and the record the station
// writes for a child that ended without handing back its own.
#include "station/unit_ending.h"
#include "tests/support/capture.h"
#include "tests/support/lines.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

struct EndingCase {
    const char* name;
    station::ChildEnding ending;
    int code;
    const char* last_line;
    flasher::RunResult result;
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
    station::Child child;
    child.ending = c.ending;
    child.code = c.code;
    child.last_line = c.last_line;

    const station::UnitEnding ending = station::ending_of(child);
    EXPECT_EQ(ending.result, c.result);
    EXPECT_EQ(ending.message, c.message);
    EXPECT_EQ(station::ending_text(ending), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnitEndingOf,
    testing::Values(EndingCase{"Done", station::ChildEnding::done, 0, "page: 3  ", flasher::RunResult::done, "",
                               "done"},
                    EndingCase{"Interrupted", station::ChildEnding::interrupted, 130,
                               "interrupted after the erase; flash the unit again", flasher::RunResult::interrupted, "",
                               "interrupted"},
                    // The message is the whole last line, even one that itself says "failed: ".
                    EndingCase{"FailedWithItsLastLine", station::ChildEnding::failed, 1, "failed: erase error",
                               flasher::RunResult::failed, "failed: erase error", "failed: failed: erase error"},
                    EndingCase{"FailedSilentlyGivesItsStatus", station::ChildEnding::failed, 3, "",
                               flasher::RunResult::failed, "ended with status 3", "failed: ended with status 3"},
                    EndingCase{"SignalledGivesTheSignal", station::ChildEnding::signalled, SIGKILL, "going",
                               flasher::RunResult::failed, "ended by signal 9", "failed: ended by signal 9"}),
    [](const testing::TestParamInfo<EndingCase>& param) { return std::string(param.param.name); });

// A started child that ended without its word on its record (killed, or
// ended by a signal before it could say): the station's record of it.
struct StationRecordCase {
    const char* name;
    station::ChildEnding ending;
    int code;
    const char* last_line;
    int pages;
    const char* result;
    const char* message;
};

void PrintTo(const StationRecordCase& c, std::ostream* out)
{
    *out << c.name;
}

class StationRecordOf : public testing::TestWithParam<StationRecordCase> { };

TEST_P(StationRecordOf, SaysHowFarItsRunGot)
{
    const StationRecordCase& c = GetParam();
    const std::string path =
        testing::TempDir() + "station_record_" + c.name + "_" + std::to_string(getpid()) + ".jsonl";
    std::remove(path.c_str());
    flasher::RunReport report;
    ASSERT_TRUE(report.open(path.c_str()));
    flasher::CommandLine command;
    command.each = true;
    command.image_path = "image.bin";
    station::StationSetup setup(command, station::ChildCommand{}, flasher::libusb_build_values, report);
    setup.output = station::plain_lines();
    usb::UsbUnit unit{};
    std::strcpy(unit.location.data(), "1-2");
    std::strcpy(unit.serial.data(), "A1");
    unit.state = usb::UsbState::ready;
    station::Child child;
    child.process = 0;
    child.started = std::chrono::steady_clock::now();
    child.ending = c.ending;
    child.code = c.code;
    child.last_line = c.last_line;
    child.pages = c.pages;

    station::UnitEnding end{};
    capture_stderr([&] { end = station::end_unit(setup, unit, &child, -1); });
    EXPECT_TRUE(end.recorded);
    const std::vector<std::string> lines = lines_in(path);
    std::remove(path.c_str());
    ASSERT_EQ(lines.size(), 1u);
    const nlohmann::json record = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(record["location"], "1-2");
    EXPECT_EQ(record["result"], std::string(c.result));
    EXPECT_EQ(record["message"], std::string(c.message));
    EXPECT_EQ(record["pages"], c.pages);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationRecordOf,
    testing::Values(
        // Its last line is all the station knows of how far it got: never "the unit was not touched".
        StationRecordCase{"EndedBySigterm", station::ChildEnding::interrupted, SIGTERM, "erased", 0, "interrupted",
                          "erased"},
        StationRecordCase{"Exited130", station::ChildEnding::interrupted, 130, "page: 1  ", 2, "interrupted",
                          "page: 1  "},
        // Killed part-way: the pages its lines said it sent.
        StationRecordCase{"KilledPartWay", station::ChildEnding::signalled, SIGKILL, "page: 2  ", 3, "failed",
                          "ended by signal 9"}),
    [](const testing::TestParamInfo<StationRecordCase>& param) { return std::string(param.param.name); });

}  // namespace
