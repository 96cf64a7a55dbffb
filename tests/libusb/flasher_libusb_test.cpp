// flasher-libusb end to end: the real program and the real libusb, on units
// emulated by virtual-usb. Each case runs in a folder of its own, so that the
// cases can run in parallel; each run pays the program's own pauses (2 s after
// an erase, 16 s when no search succeeds), so few cases fail every search.
#include "tests/support/fresh_dir.h"
#include "tests/support/image.h"
#include "tests/support/lines.h"
#include "tests/support/oracle.h"
#include "tests/support/virtual_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string retries_then_give_up()
{
    return times(16, "cannot open usb connection, trying again\n") + "cannot open usb connection, giving up\n";
}

class RunOnVirtualUnits : public InFreshDir {
protected:
    // virtual-usb with these units runs flasher-libusb with these arguments.
    VirtualOutcome run(const std::vector<std::string>& units, const std::vector<std::string>& arguments)
    {
        VirtualOutcome result = run_virtual(dir, plain_run(units, arguments));
        EXPECT_FALSE(result.hung);
        return result;
    }
};

TEST_F(RunOnVirtualUnits, FlashesThreePagesAndTrailerExactly)
{
    const Bytes image = reference_image();
    const std::string path = write_image(image);
    const VirtualOutcome result = run({"serial=A1"}, {path});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "continuing with flashing\nerased\npage: 0  \npage: 1  \npage: 2  \n");
    const std::vector<std::string> bulk = bulk_events(result.events[0]);
    EXPECT_EQ(bulk, bulk_record(expected_run({path}, &image, flasher::libusb_build_values).log));
    // The same stream spelled out where it matters, independent of the oracle above.
    ASSERT_EQ(bulk.size(), 3u + 3 * 33 + 1);
    EXPECT_EQ(bulk[0], "bulk 02 12/12 ok e100070e151c232a31383f46");
    EXPECT_EQ(bulk[1], "bulk 02 1/1 ok 00");
    EXPECT_EQ(bulk[2], "bulk 02 1/1 ok 00");
    EXPECT_EQ(bulk[3], "bulk 02 3/3 ok e40000");
    EXPECT_EQ(bulk[4].substr(0, 28), "bulk 02 64/64 ok 4d545b62697");
    EXPECT_EQ(bulk[36], "bulk 02 3/3 ok e40001");
    EXPECT_EQ(bulk[69], "bulk 02 3/3 ok e40002");
    EXPECT_EQ(bulk[102], "bulk 02 17/17 ok e0656c737a81888f969da4abb2b9c0c7ce");
    // No serial: the unit is opened and claimed, its serial never asked for.
    ASSERT_GE(result.events[0].size(), 2u);
    EXPECT_EQ(result.events[0][0], "open");
    EXPECT_EQ(result.events[0][1], "claim 0 ok");
}

TEST_F(RunOnVirtualUnits, EraseAllSendsOnlyTheEraseAndTheZeroBytes)
{
    const VirtualOutcome result = run({"serial=A1"}, {"erase", "all"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "continuing with flashing\nerased\n");
    EXPECT_EQ(bulk_events(result.events[0]), (std::vector<std::string>{"bulk 02 12/12 ok e20000000000000000000000",
                                                                       "bulk 02 1/1 ok 00", "bulk 02 1/1 ok 00"}));
}

// Search by serial: which candidates print a line, and which unit is flashed.
struct Selection {
    const char* name;
    std::vector<std::string> units;
    std::string serial;
    std::string out;
    std::size_t chosen;                   // from 1
    std::vector<std::string> opens = {};  // when given, the order of opens and closes
};

void PrintTo(const Selection& c, std::ostream* out)
{
    *out << c.name;
}

class SelectsBySerialOnVirtualUnits : public RunOnVirtualUnits, public ::testing::WithParamInterface<Selection> { };

TEST_P(SelectsBySerialOnVirtualUnits, PrintsEachCandidateAndErasesTheMatch)
{
    const Selection& c = GetParam();
    const VirtualOutcome result = run(c.units, {"erase", c.serial});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "continuing with flashing\nerased\n");
    for (std::size_t unit = 1; unit <= c.units.size(); ++unit) {
        const bool chosen = unit == c.chosen;
        EXPECT_EQ(bulk_events(result.events[unit - 1]).size(), chosen ? 3u : 0u) << "unit " << unit;
        const auto& events = result.events[unit - 1];
        EXPECT_EQ(std::count(events.begin(), events.end(), "claim 0 ok"), chosen ? 1 : 0) << "unit " << unit;
    }
    if (!c.opens.empty()) {
        // virtual-usb's order of the opens and closes of all units.
        EXPECT_EQ(lines_in(dir / "opens"), c.opens);
    }
}

const std::string long_serial = std::string(79, 'L') + "123456";

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectsBySerialOnVirtualUnits,
    ::testing::Values(
        Selection{"SecondListed", {"serial=A1", "serial=B2"}, "B2", "string desc 2 A1\nstring desc 2 B2\n", 2},
        Selection{"FirstListed", {"serial=B2", "serial=A1"}, "B2", "string desc 2 B2\n", 1},
        // The unit that did not match is closed before the search goes on; the
        // chosen one stays open until the program ends.
        Selection{"UnmatchedUnitIsClosedBeforeTheNextOpens",
                  {"serial=A1", "serial=B2"},
                  "B2",
                  "string desc 2 A1\nstring desc 2 B2\n",
                  2,
                  {"unit1 open", "unit1 close", "unit2 open", "unit2 close"}},
        Selection{"PrefixIsNoMatch", {"serial=B2", "serial=B"}, "B", "string desc 2 B2\nstring desc 1 B\n", 2},
        Selection{
            "EmptySerialMatchesEmptyString", {"serial=B2", "serial="}, "", "string desc 2 B2\nstring desc 0 \n", 2},
        Selection{"CaseMatters", {"serial=ab", "serial=AB"}, "AB", "string desc 2 ab\nstring desc 2 AB\n", 2},
        Selection{"UnreadableSerialIsSkipped",
                  {"serial=B2,string=stall", "serial=B2"},
                  "B2",
                  "string desc -9 \nstring desc 2 B2\n",
                  2},
        // Its text is empty, but a serial that cannot be read matches nothing, not even an empty argument.
        Selection{"UnreadableSerialIsNoEmptySerial",
                  {"serial=,string=stall", "serial="},
                  "",
                  "string desc -9 \nstring desc 0 \n",
                  2},
        Selection{
            "UnopenableUnitIsSkippedWithoutALine", {"serial=B2,open=no", "serial=B2"}, "B2", "string desc 2 B2\n", 2},
        Selection{"OtherIdsAreNeverOpened",
                  {"serial=B2,ids=2dff:d502", "serial=B2,ids=1d50:d501", "serial=B2"},
                  "B2",
                  "string desc 2 B2\n",
                  3},
        Selection{"OnlyTheFirst79CharactersCount",
                  {"serial=" + long_serial},
                  long_serial.substr(0, 79),
                  "string desc 79 " + long_serial.substr(0, 79) + "\n",
                  1},
        // The edges of the printable range, a space and a '~', are shown as they are.
        Selection{"SpaceAndTildeAreShownAsTheyAre",
                  {"serial=B2", "serial=a b~"},
                  "a b~",
                  "string desc 2 B2\nstring desc 4 a b~\n",
                  2},
        // Bytes outside 0x20-0x7E are shown as \xNN in lower-case hex; libusb itself
        // turns code units above 0x7F into '?'.
        Selection{"HostileSerialIsShownEscaped",
                  {"serial=\\x1b[2J\\x1b]0;x\\x07\\x7f\\xe9\\x01", "serial=B2"},
                  "B2",
                  "string desc 13 \\x1b[2J\\x1b]0;x\\x07\\x7f?\\x01\nstring desc 2 B2\n",
                  2},
        // The comparison is on the raw text: ESC matches ESC, and the shown form is not the text.
        Selection{"RawTextIsCompared",
                  {"serial=\\\\x1bQ", "serial=\\x1bQ"},
                  "\x1bQ",
                  "string desc 5 \\x1bQ\nstring desc 2 \\x1bQ\n",
                  2}),
    [](const ::testing::TestParamInfo<Selection>& param) { return std::string(param.param.name); });

TEST_F(RunOnVirtualUnits, WithoutSerialOnlyTheFirstListedUnitIsTried)
{
    // The second unit would open, but the search by IDs alone stops at the first.
    const VirtualOutcome result = run({"serial=A1,open=no", "serial=B2"}, {"erase"});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, retries_then_give_up());
    EXPECT_TRUE(result.events[1].empty());
}

TEST_F(RunOnVirtualUnits, RefusedClaimStillFindsTheUnitThenTheEraseFails)
{
    const VirtualOutcome result = run({"serial=A1,claim=busy"}, {write_image(reference_image()), "A1"});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "string desc 2 A1\n");
    EXPECT_EQ(result.err, "continuing with flashing\nerased\nerase error\n");
    EXPECT_EQ(result.events[0], (std::vector<std::string>{"open", "string 0 ok", "string 3 ok", "claim 0 busy",
                                                          "bulk 02 0/12 busy e100070e151c232a31383f46", "close"}));
}

// A fault at one transfer of the three-page run: what the program says, and
// exactly what the unit was sent up to the point where the program stopped.
struct FaultCase {
    const char* name;
    std::string fault;      // virtual-usb's fault setting
    std::size_t at;         // the transfer it hits
    std::string outcome;    // how virtual-usb records that transfer
    std::size_t transfers;  // how many the program sends in all
    int status;
    std::string err;
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

class FaultAtTransferOnVirtualUnits : public RunOnVirtualUnits, public ::testing::WithParamInterface<FaultCase> { };

TEST_P(FaultAtTransferOnVirtualUnits, StopsOrGoesOnAsTheCountSays)
{
    const FaultCase& c = GetParam();
    const Bytes image = reference_image();
    const std::string path = write_image(image);
    const VirtualOutcome result = run({"fault=" + c.fault}, {path});

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    // The whole run's transfers, as far as the program got, the faulted one as recorded.
    const Log whole = expected_run({path}, &image, flasher::libusb_build_values).log;
    std::vector<std::string> expected = bulk_record(whole);
    expected.resize(c.transfers);
    expected[c.at] = bulk_event(writes_of(whole)[c.at], c.outcome);
    EXPECT_EQ(bulk_events(result.events[0]), expected);
}

const std::string erased = "continuing with flashing\nerased\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultAtTransferOnVirtualUnits,
    ::testing::Values(FaultCase{"TimeoutAfterHalfAChunk", "5:hang:32", 5, "32/64 hang", 6, 1,
                                erased + "error during flashing\n"},
                      FaultCase{"ShortChunk", "4:short:32", 4, "32/64 short", 5, 1, erased + "error during flashing\n"},
                      FaultCase{"DeviceGoneInTheMiddleOfPage1", "47+:gone", 47, "0/64 gone", 48, 1,
                                erased + "page: 0  \nerror during flashing\n"},
                      FaultCase{"PageHeaderMovesNothing", "69:zero", 69, "0/3 zero", 70, 1,
                                erased + "page: 0  \npage: 1  \nerror during flashing\n"},
                      FaultCase{"EraseStalls", "0:stall", 0, "0/12 stall", 1, 1, erased + "erase error\n"},
                      FaultCase{"ZeroByteFailureIsIgnored", "1:stall", 1, "0/1 stall", 103, 0,
                                erased + "page: 0  \npage: 1  \npage: 2  \n"},
                      FaultCase{"TrailerFailureIsIgnored", "102:stall", 102, "0/17 stall", 103, 0,
                                erased + "page: 0  \npage: 1  \npage: 2  \n"}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

}  // namespace
