// A service's failures in the Event Log: platform/journal_windows.cpp, and the
// driver's say.cpp that hands it each ranked line, over the stand-in event
// calls. Nothing goes there until the program, run as a service, opens it;
// then a unit's failure is a warning and the station's own an error, the line
// its text.
#include "flasher/say.h"
#include "platform/journal.h"
#include "platform/journal_windows.h"
#include "tests/winusb/windows_standin/event_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using standin::take_event_log_record;

TEST(EventLog, NothingUntilTheServiceOpensItThenEachFailureAtItsLevel)
{
    // A console run: the lines go to standard error alone.
    take_event_log_record();
    flasher::say_ranked(flasher::Rank::warning, "USB\\VID_2DFF&PID_D501\\0123 0123: failed: error during flashing\n");
    flasher::say_failure("cannot open firmware %s\n", "fw.bin");
    EXPECT_TRUE(take_event_log_record().reports.empty());

    platform::open_event_log();
    platform::open_event_log();
    flasher::say_ranked(flasher::Rank::ordinary, "waiting for units; Ctrl-C stops\n");
    flasher::say_ranked(flasher::Rank::warning, "USB\\VID_2DFF&PID_D501\\0123 0123: failed: error during flashing\n");
    flasher::say_failure("cannot open firmware %s\n", "fw.bin");
    const standin::EventLogRecord record = take_event_log_record();

    ASSERT_EQ(record.sources.size(), 1u);
    EXPECT_FALSE(record.sources[0].server_given);
    EXPECT_EQ(record.sources[0].source, L"flasher-winusb");
    ASSERT_EQ(record.reports.size(), 2u);
    const standin::EventReport& unit = record.reports[0];
    EXPECT_EQ(unit.source, standin::event_source_handle());
    EXPECT_EQ(unit.type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(unit.category, 0);
    EXPECT_EQ(unit.event, platform::unit_failed_event);
    EXPECT_FALSE(unit.user_given);
    EXPECT_EQ(unit.strings,
              std::vector<std::wstring>{L"USB\\VID_2DFF&PID_D501\\0123 0123: failed: error during flashing"});
    EXPECT_EQ(unit.data_size, 0u);
    const standin::EventReport& station = record.reports[1];
    EXPECT_EQ(station.type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(station.event, platform::station_failed_event);
    EXPECT_EQ(station.strings, std::vector<std::wstring>{L"cannot open firmware fw.bin"});
}

// The event's text: the line in UTF-8 where it is, else in the code page.
TEST(EventLog, TakesTheLineAsUtf8WhereItIsElseInTheCodePage)
{
    platform::open_event_log();
    const struct {
        std::string line;
        std::wstring text;
    } cases[] = {
        {"cannot open firmware \xE5\x9B\xBA\xE4\xBB\xB6.bin\n", L"cannot open firmware \u56FA\u4EF6.bin"},
        {"cannot open firmware fw-\xC3\xA9t\xC3\xA9.bin\n", L"cannot open firmware fw-\u00E9t\u00E9.bin"},
        {"cannot open firmware fw-\xE9t\xE9.bin\n", L"cannot open firmware fw-\u00E9t\u00E9.bin"},
        {"\n", L""},
    };
    for (const auto& c : cases) {
        take_event_log_record();
        platform::keep_failure(platform::FailureOf::station, c.line);
        const standin::EventLogRecord record = take_event_log_record();
        ASSERT_EQ(record.reports.size(), 1u) << c.line;
        EXPECT_EQ(record.reports[0].strings, std::vector<std::wstring>{c.text}) << c.line;
    }
}

}  // namespace
