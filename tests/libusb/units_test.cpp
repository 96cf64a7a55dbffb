// Knowing and choosing units through the real flasher-libusb and libusb on
// units emulated by virtual-usb: --list, --port, --strict, --help, --version,
// and a run that a real signal interrupts part-way. Each case runs in a folder
// of its own; a case whose searches all fail pays the program's 16 s of pauses.
#include "flasher/version.h"
#include "tests/support/fresh_dir.h"
#include "tests/support/image.h"
#include "tests/support/lines.h"
#include "tests/support/oracle.h"
#include "tests/support/virtual_run.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Takes the place, in the arguments, of the image file that each case writes.
const std::string image_word = "IMAGE";

const std::string retries_then_give_up =
    times(16, "cannot open usb connection, trying again\n") + "cannot open usb connection, giving up\n";

// One --list line of a unit with the first IDs the program accepts.
std::string listed(const std::string& location, const std::string& serial, const std::string& state)
{
    return location + "\t2dff:d501\t" + serial + "\t" + state + "\n";
}

// The arguments after the options, which the oracle reads as the program without them.
std::vector<std::string> without_options(const std::vector<std::string>& args)
{
    auto first = args.begin();
    while (first != args.end() && first->size() > 1 && (*first)[0] == '-')
        first += *first == "--port" ? 2 : 1;
    return {first, args.end()};
}

bool can_run_as_nobody()
{
    return geteuid() == 0 && getpwnam("nobody") != nullptr;
}

class Units : public InFreshDir {
protected:
    void SetUp() override
    {
        InFreshDir::SetUp();
        // Another user must reach the images in here.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    }

    // The run with IMAGE in args replaced by the path of a three-page image and trailer.
    VirtualOutcome run(VirtualRun run)
    {
        for (std::string& word : run.arguments) {
            if (word == image_word)
                word = image_path();
        }
        const VirtualOutcome got = run_virtual(dir, run);
        EXPECT_FALSE(got.hung);
        return got;
    }

    // What the oracle says of these arguments, options left out, IMAGE being the image.
    RunTrace expected(std::vector<std::string> args, const UsbScript& script = {})
    {
        args = without_options(args);
        std::replace(args.begin(), args.end(), image_word, image_path());
        return expected_run(args, &image, flasher::libusb_build_values, script);
    }

    std::string image_path()
    {
        if (!fs::exists(dir / "image.bin"))
            write_image(image);
        fs::permissions(dir / "image.bin", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        return (dir / "image.bin").string();
    }

    const Bytes image = reference_image();
};

std::vector<std::string> many_units()
{
    std::vector<std::string> units;
    for (const std::string& location : many_locations())
        units.push_back("serial=" + location + ",location=" + location);
    return units;
}

std::string many_listed()
{
    std::string lines;
    for (const std::string& location : many_locations())
        lines += listed(location, location, "ready");
    return lines;
}

// --list: what it prints for the units attached, and that it sends them nothing.
struct ListCase {
    const char* name;
    std::vector<std::string> units;
    std::string out;
    int status = 0;
    std::string err = {};
    std::string user = {};                              // run as this user
    std::vector<std::vector<std::string>> events = {};  // when given, each unit's whole record
};

void PrintTo(const ListCase& c, std::ostream* out)
{
    *out << c.name;
}

class ListOnVirtualUnits : public Units, public testing::WithParamInterface<ListCase> { };

TEST_P(ListOnVirtualUnits, OneLineEachInLibusbsOrderAndNothingSent)
{
    const ListCase& c = GetParam();
    if (!c.user.empty() && !can_run_as_nobody())
        GTEST_SKIP() << "needs root, to run the program as the user nobody";
    VirtualRun list = plain_run(c.units, {"--list"});
    list.user = c.user;
    const VirtualOutcome got = run(list);

    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    for (std::size_t unit = 0; unit < c.units.size(); ++unit) {
        EXPECT_EQ(bulk_events(got.events[unit]), std::vector<std::string>{}) << "unit " << unit + 1;
        if (!c.events.empty()) {
            EXPECT_EQ(got.events[unit], c.events[unit]) << "unit " << unit + 1;
        }
    }
}

// Opened once, its serial read, interface 0 claimed and released at once, closed.
const std::vector<std::string> looked_at = {"open",       "string 0 ok",  "string 3 ok",
                                            "claim 0 ok", "release 0 ok", "close"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ListOnVirtualUnits,
    testing::Values(ListCase{"TwoUnitsOnTwoBuses",
                             {"serial=A1,location=2-1", "serial=B2,location=1-1"},
                             listed("2-1", "A1", "ready") + listed("1-1", "B2", "ready"),
                             0,
                             "",
                             "",
                             {looked_at, looked_at}},
                    ListCase{"TheSameTwoTheOtherWayRound",
                             {"serial=B2,location=2-1", "serial=A1,location=1-1"},
                             listed("2-1", "B2", "ready") + listed("1-1", "A1", "ready")},
                    // libusb's order is that of the sysfs paths backwards, not of the numbers.
                    ListCase{"BusTwelveAfterBusTwo",
                             {"serial=A1,location=2-1", "serial=B2,location=12-1"},
                             listed("2-1", "A1", "ready") + listed("12-1", "B2", "ready")},
                    // Given in any order, the units are listed by their places, and each
                    // unit's record is its own: the first one's serial cannot be read.
                    ListCase{"GivenInAnyOrderWithADefaultUnit",
                             {"serial=A1,location=1-1,string=stall", "serial=B2,location=1-3.2", "serial=C3"},
                             listed("2", "C3", "ready") + listed("1-3.2", "B2", "ready") + listed("1-1", "", "ready"),
                             0,
                             "",
                             "",
                             {{"open", "string 0 ok", "string 3 stall", "claim 0 ok", "release 0 ok", "close"},
                              looked_at,
                              looked_at}},
                    ListCase{"BehindAHub",
                             {"serial=A1,location=1-3", "serial=B2,location=1-2.4.1"},
                             listed("1-3", "A1", "ready") + listed("1-2.4.1", "B2", "ready")},
                    ListCase{"UnreadableSerialIsEmptyAndTheUnitReady",
                             {"location=1-4,string=stall"},
                             listed("1-4", "", "ready"),
                             0,
                             "",
                             "",
                             {{"open", "string 0 ok", "string 3 stall", "claim 0 ok", "release 0 ok", "close"}}},
                    // Control bytes, a tab, DEL and a backslash; libusb reads the byte above 0x7F as '?'.
                    ListCase{"HostileSerialIsEscapedAndTheFieldsStayFour",
                             {"serial=a\\x01\\x1f\\x09\\\\\\x7f\\xe9z,location=1-1"},
                             listed("1-1", "a\\x01\\x1f\\x09\\\\x7f?z", "ready")},
                    ListCase{"NoPermissionForAnotherUser",
                             {"serial=A1,location=1-2", "serial=B2,location=1-1,open=denied"},
                             listed("1-2", "A1", "ready") + listed("1-1", "", "no permission"),
                             0,
                             "",
                             "nobody",
                             {looked_at, {}}},
                    ListCase{"ClaimedInterfaceIsBusy",
                             {"serial=A1,location=1-1,claim=busy"},
                             listed("1-1", "A1", "busy"),
                             0,
                             "",
                             "",
                             {{"open", "string 0 ok", "string 3 ok", "claim 0 busy", "close"}}},
                    ListCase{"OpenFailingOtherwiseNamesTheError",
                             {"serial=A1,location=1-1,open=no"},
                             listed("1-1", "", "error LIBUSB_ERROR_IO"),
                             0,
                             "",
                             "",
                             {{}}},
                    // A unit with other IDs is not one of ours, and neither is the hub above.
                    ListCase{"OnlyOurIds",
                             {"serial=X,location=1-3,ids=1d50:6018", "serial=A1,location=1-2.1"},
                             listed("1-2.1", "A1", "ready"),
                             0,
                             "",
                             "",
                             {{}, looked_at}},
                    ListCase{"NoUnitAttached", {"serial=X,ids=1d50:6018"}, "", 1, "no unit attached\n", "", {{}}},
                    ListCase{"MoreThanSixtyFourUnitsAllListed", many_units(), many_listed()}),
    [](const testing::TestParamInfo<ListCase>& param) { return std::string(param.param.name); });

// --list beside a flash of the same unit: the flash is stopped part-way (the
// unit sends its process SIGSTOP at a transfer of page 1), --list runs, then
// the flash goes on. The unit shows as busy and the flash ends byte for byte.
class ListBesideAFlashOnVirtualUnits : public Units { };

TEST_F(ListBesideAFlashOnVirtualUnits, SaysBusyAndTheFlashEndsWhole)
{
    const std::string script =
        "\"$0\" \"$1\" & flash=$!\n"
        "state() { cut -d ' ' -f 3 /proc/$flash/stat 2>/dev/null; }\n"
        // A flash that ended before it was stopped ends the script at once.
        "until [ \"$(state)\" = T ]; do case \"$(state)\" in Z|'') exit 8;; esac; sleep 0.01; done\n"
        "\"$0\" --list >" +
        (dir / "list").string() +
        " || exit 9\n"
        "kill -CONT $flash\n"
        "wait $flash\n";
    VirtualRun beside = plain_run({"serial=A1,location=1-4,fault=40:signal:STOP"}, {image_word});
    beside.wrapper = {"/bin/sh", "-c", script};
    const VirtualOutcome got = run(beside);

    const RunTrace want = expected({image_word});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(lines_in(dir / "list"), std::vector<std::string>{"1-4\t2dff:d501\tA1\tbusy"});
    EXPECT_EQ(bulk_events(got.events[0]), bulk_record(want.log));
    // --list's claim came while the flash held the interface, and let it be.
    std::vector<std::string> others;
    std::copy_if(got.events[0].begin(), got.events[0].end(), std::back_inserter(others),
                 [](const std::string& event) { return event.rfind("bulk ", 0) != 0; });
    EXPECT_EQ(others, (std::vector<std::string>{"open", "claim 0 ok", "signal STOP", "open", "string 0 ok",
                                                "string 3 ok", "claim 0 busy", "close", "close"}));
}

// --port: only the unit there is considered; the rest is the run without it.
struct PortCase {
    const char* name;
    std::vector<std::string> units;
    std::vector<std::string> args;
    std::size_t chosen;  // from 1; 0: none, every search fails
    std::string out = {};
    std::vector<std::vector<std::string>> events = {};  // when given, the units not chosen
};

void PrintTo(const PortCase& c, std::ostream* out)
{
    *out << c.name;
}

class PortOnVirtualUnits : public Units, public testing::WithParamInterface<PortCase> { };

TEST_P(PortOnVirtualUnits, RunsOnTheUnitThereOnly)
{
    const PortCase& c = GetParam();
    const VirtualOutcome got = run(plain_run(c.units, c.args));

    UsbScript script;
    script.failed_searches = c.chosen == 0 ? 16 : 0;
    RunTrace want = expected(c.args, script);
    // The oracle is given no options: after its give-up line, the one that --port adds.
    if (c.chosen == 0)
        want.err += "no unit at " + c.args[1] + "; --list shows the attached units\n";
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(got.out, c.out);
    for (std::size_t unit = 1; unit <= c.units.size(); ++unit) {
        const auto& events = got.events[unit - 1];
        if (unit == c.chosen) {
            EXPECT_EQ(bulk_events(events), bulk_record(want.log));
            EXPECT_EQ(std::count(events.begin(), events.end(), "claim 0 ok"), 1);
        } else if (!c.events.empty()) {
            EXPECT_EQ(events, c.events[unit - 1]) << "unit " << unit;
        } else {
            EXPECT_EQ(events, std::vector<std::string>{}) << "unit " << unit;
        }
    }
}

const std::vector<std::string> shared_serial = {"serial=S1,location=1-2", "serial=S1,location=1-1"};
const std::vector<std::string> empty_serials = {"location=1-2", "location=1-1"};
const std::vector<std::string> two_serials = {"serial=A1,location=1-2", "serial=B2,location=1-1"};
// Opened and its serial read at every search, never claimed.
std::vector<std::string> read_only(int searches)
{
    std::vector<std::string> events;
    for (int i = 0; i < searches; ++i)
        events.insert(events.end(), {"open", "string 0 ok", "string 3 ok", "close"});
    return events;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortOnVirtualUnits,
    testing::Values(
        PortCase{"FirstOfTwoWithOneSerial", shared_serial, {"--port", "1-2", image_word}, 1},
        PortCase{"SecondOfTwoWithOneSerial", shared_serial, {"--port", "1-1", image_word}, 2},
        PortCase{"FirstOfTwoWithEmptySerials", empty_serials, {"--port", "1-2", "erase"}, 1},
        PortCase{"SecondOfTwoWithEmptySerials", empty_serials, {"--port", "1-1", "erase", "all"}, 2},
        // The serial is read at that port only, and must match too.
        PortCase{"PortAndItsSerial", two_serials, {"--port", "1-1", image_word, "B2"}, 2, "string desc 2 B2\n"},
        PortCase{
            "PortAndASerialBothUnitsHave", shared_serial, {"--port", "1-1", "erase", "S1"}, 2, "string desc 2 S1\n"},
        PortCase{"SerialNotAtThatPort",
                 two_serials,
                 {"--port", "1-1", "erase", "A1"},
                 0,
                 times(16, "string desc 2 B2\n"),
                 {{}, read_only(16)}},
        PortCase{"NoUnitAtThatPort", two_serials, {"--port", "1-3", "erase"}, 0},
        // The place of the hub above a unit is not the unit's, and the location is compared whole.
        PortCase{"HubAboveTheUnit", {"serial=A1,location=1-2.3"}, {"--port", "1-2", "erase"}, 0},
        PortCase{"PortIsComparedWhole", {"serial=A1,location=1-2.3"}, {"--port", "1-2.3 ", image_word}, 0}),
    [](const testing::TestParamInfo<PortCase>& param) { return std::string(param.param.name); });

// A search by serial that gives up says, after the give-up line, the likeliest
// cause: an option after the image, taken as the serial, or a serial that
// none of the attached units has. The first costs no look at the units; the
// second one more read of each unit's serial, and never a claim.
struct GiveUpCase {
    const char* name;
    std::vector<std::string> units;
    std::vector<std::string> args;
    std::string hint;
    std::string out;                               // the search's string desc lines
    std::vector<std::vector<std::string>> events;  // each unit's
};

void PrintTo(const GiveUpCase& c, std::ostream* out)
{
    *out << c.name;
}

class GiveUpOnVirtualUnits : public Units, public testing::WithParamInterface<GiveUpCase> { };

TEST_P(GiveUpOnVirtualUnits, SaysTheLikeliestCauseAfterTheGiveUpLine)
{
    const GiveUpCase& c = GetParam();
    const VirtualOutcome got = run(plain_run(c.units, c.args));

    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, retries_then_give_up + c.hint);
    EXPECT_EQ(got.out, c.out);
    ASSERT_EQ(got.events.size(), c.events.size());
    for (std::size_t unit = 0; unit < c.events.size(); ++unit)
        EXPECT_EQ(got.events[unit], c.events[unit]) << "unit " << unit + 1;
}

const std::string look_at_list = "; --list shows the attached units\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, GiveUpOnVirtualUnits,
    testing::Values(GiveUpCase{"OptionAfterTheImage",
                               {"serial=A1"},
                               {image_word, "--strict"},
                               "--strict was taken as the serial; options go before the image or erase\n",
                               times(16, "string desc 2 A1\n"),
                               {read_only(16)}},
                    GiveUpCase{"OptionAfterEraseAll",
                               {"serial=A1"},
                               {"erase", "all", "--port"},
                               "--port was taken as the serial; options go before the image or erase\n",
                               times(16, "string desc 2 A1\n"),
                               {read_only(16)}},
                    GiveUpCase{"SerialNoUnitHas",
                               two_serials,
                               {image_word, "C3"},
                               "no unit with serial C3" + look_at_list,
                               times(16, "string desc 2 A1\nstring desc 2 B2\n"),
                               {read_only(17), read_only(17)}},
                    GiveUpCase{"EmptySerialNoUnitHas",
                               {"serial=A1"},
                               {"erase", ""},
                               "no unit with an empty serial" + look_at_list,
                               times(16, "string desc 2 A1\n"),
                               {read_only(17)}},
                    // Only units of other IDs: no serial to blame, and none of them opened.
                    GiveUpCase{"SerialWithNoUnitOfOurs", {"serial=A1,ids=1d50:6018"}, {image_word, "A1"}, "", "", {{}}},
                    GiveUpCase{"NoSerial", {"serial=A1,ids=1d50:6018"}, {"erase"}, "", "", {{}}}),
    [](const testing::TestParamInfo<GiveUpCase>& param) { return std::string(param.param.name); });

// A real signal part-way through a run, sent by the unit as a transfer or the
// open arrives: the line that says what the unit holds, the status of a
// process that signal ended, and no transfer after the step it came in.
struct SignalCase {
    const char* name;
    std::string unit;  // virtual-usb settings, with the signal
    std::vector<std::string> args;
    std::size_t transfers;  // how many of the oracle's the unit gets
    std::string err;
    int status;
    std::string out = {};
    std::vector<std::string> wrapper = {};  // the program runs under this command
};

// Process 1 of a PID namespace of its own, as in a container without an init:
// a signal it raises at itself does not end it.
const std::vector<std::string> as_process_one{"unshare", "--pid", "--fork"};

bool can_be_process_one()
{
    return std::system("unshare --pid --fork true >/dev/null 2>&1") == 0;
}

void PrintTo(const SignalCase& c, std::ostream* out)
{
    *out << c.name;
}

class InterruptOnVirtualUnits : public Units, public testing::WithParamInterface<SignalCase> { };

TEST_P(InterruptOnVirtualUnits, SaysWhatTheUnitHoldsAndEndsAsTheSignal)
{
    const SignalCase& c = GetParam();
    if (!c.wrapper.empty() && !can_be_process_one())
        GTEST_SKIP() << "unshare --pid --fork is not permitted here";
    VirtualRun job = plain_run({c.unit}, c.args);
    job.wrapper = c.wrapper;
    const VirtualOutcome got = run(job);

    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, c.out);
    std::vector<std::string> sent = bulk_record(expected(c.args).log);
    ASSERT_LE(c.transfers, sent.size());
    sent.resize(c.transfers);
    EXPECT_EQ(bulk_events(got.events[0]), sent);
    EXPECT_EQ(std::count_if(got.events[0].begin(), got.events[0].end(),
                            [](const std::string& event) { return event.rfind("signal ", 0) == 0; }),
              1);
}

const std::string found = "continuing with flashing\n";
const std::string erased = found + "erased\n";
const std::string after_page_1 = erased + page_line(0) + page_line(1) +
                                 "interrupted after page 1; the unit holds part of the image, flash it again\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptOnVirtualUnits,
    testing::Values(
        // The transfers: 0 the erase, 1 and 2 the zero bytes, then per page its header and 32 chunks.
        SignalCase{"AtTheErase",
                   "fault=0:signal:INT",
                   {image_word},
                   1,
                   erased + "interrupted after the erase; flash the unit again\n",
                   130},
        SignalCase{"AtTheSecondZeroByte",
                   "fault=2:signal:INT",
                   {image_word},
                   3,
                   erased + "interrupted after the erase; flash the unit again\n",
                   130},
        SignalCase{"AtTheHeaderOfPage2", "fault=69:signal:INT", {image_word}, 70, after_page_1, 130},
        SignalCase{"InPage2", "fault=80:signal:INT", {image_word}, 81, after_page_1, 130},
        SignalCase{"TermInPage1",
                   "fault=40:signal:TERM",
                   {image_word},
                   41,
                   erased + page_line(0) +
                       "interrupted after page 0; the unit holds part of the image, flash it again\n",
                   143},
        SignalCase{"AtTheLastChunkTheTrailerIsNotSent",
                   "fault=101:signal:INT",
                   {image_word},
                   102,
                   erased + page_line(0) + page_line(1) + page_line(2) +
                       "interrupted after page 2; the unit holds part of the image, flash it again\n",
                   130},
        SignalCase{"EraseOnly",
                   "fault=0:signal:INT",
                   {"erase", "all"},
                   1,
                   erased + "interrupted after the erase; erase the unit again\n",
                   130},
        SignalCase{"EraseOnlyTerm",
                   "fault=0:signal:TERM",
                   {"erase"},
                   1,
                   erased + "interrupted after the erase; erase the unit again\n",
                   143},
        // In the search: the unit opened, its serial not the one asked for.
        SignalCase{"WhileSearching",
                   "serial=B2,open-signal=INT",
                   {image_word, "A1"},
                   0,
                   "cannot open usb connection, trying again\ninterrupted while searching; the unit was not touched\n",
                   130,
                   "string desc 2 B2\n"},
        // The unit found and opened, nothing sent yet.
        SignalCase{"OnceFoundBeforeTheErase",
                   "serial=A1,open-signal=TERM",
                   {image_word, "A1"},
                   0,
                   found + "interrupted while searching; the unit was not touched\n",
                   143,
                   "string desc 2 A1\n"},
        // Process 1 of its namespace ends with the shell's number for the signal.
        SignalCase{"AsProcessOneOfItsNamespace",
                   "fault=40:signal:INT",
                   {image_word},
                   41,
                   erased + page_line(0) +
                       "interrupted after page 0; the unit holds part of the image, flash it again\n",
                   130,
                   "",
                   as_process_one},
        SignalCase{"TermAsProcessOneOfItsNamespace",
                   "fault=40:signal:TERM",
                   {image_word},
                   41,
                   erased + page_line(0) +
                       "interrupted after page 0; the unit holds part of the image, flash it again\n",
                   143,
                   "",
                   as_process_one}),
    [](const testing::TestParamInfo<SignalCase>& param) { return std::string(param.param.name); });

// As Ctrl-C in a terminal reaches the whole job: the flasher under a shell
// that traps SIGINT, the signal sent to the flasher alone or to both.
class InterruptOfAJobOnVirtualUnits : public Units { };

TEST_F(InterruptOfAJobOnVirtualUnits, SignalToTheWholeJobEndsTheRunAlike)
{
    for (const bool to_all : {false, true}) {
        VirtualRun job =
            plain_run({std::string("fault=40:") + (to_all ? "signal-all" : "signal") + ":INT"}, {image_word});
        job.wrapper = {"/bin/sh", "-c", "trap 'echo shell interrupted >&2' INT; \"$0\" \"$@\""};
        const VirtualOutcome got = run(job);

        EXPECT_EQ(got.status, 130) << to_all;
        EXPECT_EQ(got.err, erased + page_line(0) +
                               "interrupted after page 0; the unit holds part of the image, flash it again\n" +
                               (to_all ? "shell interrupted\n" : ""));
        EXPECT_EQ(bulk_events(got.events[0]).size(), 41u) << to_all;
    }
}

// --strict: a search that could take more than one unit is refused before any
// unit is claimed; one that can take only one runs as without it.
struct StrictCase {
    const char* name;
    std::vector<std::string> units;
    std::vector<std::string> args;
    std::size_t chosen;    // from 1; 0: refused
    std::string err = {};  // of a refusal
    std::string out = {};
    std::vector<std::vector<std::string>> events = {};  // of a refusal, per unit
};

void PrintTo(const StrictCase& c, std::ostream* out)
{
    *out << c.name;
}

class StrictOnVirtualUnits : public Units, public testing::WithParamInterface<StrictCase> { };

TEST_P(StrictOnVirtualUnits, RefusesAnAmbiguousSearchOrRunsAsWithoutIt)
{
    const StrictCase& c = GetParam();
    const VirtualOutcome got = run(plain_run(c.units, c.args));

    EXPECT_EQ(got.out, c.out);
    if (c.chosen == 0) {
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, c.err);
        for (std::size_t unit = 0; unit < c.units.size(); ++unit)
            EXPECT_EQ(got.events[unit], c.events[unit]) << "unit " << unit + 1;
        return;
    }
    const RunTrace want = expected(c.args);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.err, want.err);
    for (std::size_t unit = 1; unit <= c.units.size(); ++unit)
        EXPECT_EQ(bulk_events(got.events[unit - 1]),
                  unit == c.chosen ? bulk_record(want.log) : std::vector<std::string>{})
            << "unit " << unit;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrictOnVirtualUnits,
    testing::Values(StrictCase{"TwoUnitsWithoutASerial",
                               {"serial=A1", "serial=B2"},
                               {"--strict", image_word},
                               0,
                               "more than one unit attached; choose one with --port or a serial (see --list)\n",
                               "",
                               {{}, {}}},
                    StrictCase{"OneUnitWithoutASerial", {"serial=A1"}, {"--strict", image_word}, 1},
                    // Only units with our IDs count: here another maker's device and the
                    // root hub above both, as on every real machine.
                    StrictCase{"OneUnitBesideAnotherMakersDevice",
                               {"serial=A1,location=1-2", "ids=1d50:6018,location=1-1"},
                               {"--strict", image_word},
                               1},
                    StrictCase{"TwoUnitsWithTheSerialGiven",
                               {"serial=S1", "serial=S1"},
                               {"--strict", image_word, "S1"},
                               0,
                               "serial S1 matches more than one unit; choose one with --port (see --list)\n",
                               "",
                               {read_only(1), read_only(1)}},
                    StrictCase{"ASerialOnlyOneUnitHas",
                               {"serial=A1", "serial=B2"},
                               {"--strict", "erase", "B2"},
                               2,
                               "",
                               "string desc 2 A1\nstring desc 2 B2\n"},
                    StrictCase{
                        "APortAmongTwo", {"location=1-2", "location=1-1"}, {"--strict", "--port", "1-1", "erase"}, 2}),
    [](const testing::TestParamInfo<StrictCase>& param) { return std::string(param.param.name); });

// --help and --version on standard output, status 0, no unit opened.
struct InfoCase {
    const char* option;
    bool help;
};

class HelpAndVersionOnVirtualUnits : public Units, public testing::WithParamInterface<InfoCase> { };

TEST_P(HelpAndVersionOnVirtualUnits, OnStandardOutput)
{
    const VirtualOutcome got = run(plain_run({"serial=A1"}, {GetParam().option}));

    const libusb_version* version = libusb_get_version();
    const std::string program = FLASHER_LIBUSB;
    const std::string help = help_text(program, flasher::libusb_build_values);
    const std::string version_lines = std::string("flasher-libusb ") + flasher::flasher_version + "\nlibusb " +
                                      std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
                                      std::to_string(version->micro) + "\n";
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, GetParam().help ? help : version_lines);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.events[0], std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, HelpAndVersionOnVirtualUnits,
                         testing::Values(InfoCase{"--help", true}, InfoCase{"-h", true}, InfoCase{"--version", false},
                                         InfoCase{"-V", false}),
                         [](const testing::TestParamInfo<InfoCase>& param) {
                             std::string name = param.param.option;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

}  // namespace
