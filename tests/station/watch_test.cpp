// --watch through the real flasher-libusb on units that virtual-usb attaches
// and detaches while the station runs: each attachment gets its own ordinary
// run, byte for byte, its result line as it ends, and the totals at the end.
// Also --each and --watch with an image that is a pipe.
#include "tests/support/fresh_dir.h"
#include "tests/support/image.h"
#include "tests/support/oracle.h"
#include "tests/support/virtual_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string waiting = "waiting for units; Ctrl-C stops";

// Bulk OUT transfers of a run: three before the pages, then a request and 32 chunks a page.
constexpr std::size_t before_pages = 3;
constexpr std::size_t per_page = 33;

// Around virtual-usb: a SIGUSR1 to it, for a unit's change given as USR1, once
// the station has printed `count` lines holding `text`.
std::vector<std::string> usr1_after(const std::string& text, int count)
{
    return {SIGNAL_AFTER, text, std::to_string(count), "USR1", "here"};
}

// The station's standard error: each unit's relayed lines, prefix taken off,
// and the station's own lines in order, with where each stood among all lines.
struct Lines {
    std::map<std::string, std::string> units;
    std::map<std::string, std::size_t> last_relayed;  // the unit's last relayed line's place
    std::vector<std::string> own;
    std::vector<std::size_t> own_at;
};

Lines take_apart(const std::string& err, const std::vector<std::string>& names)
{
    Lines lines;
    std::istringstream stream(err);
    std::size_t at = 0;
    for (std::string line; std::getline(stream, line); ++at) {
        const auto name = std::find_if(names.begin(), names.end(),
                                       [&](const std::string& n) { return line.rfind("[" + n + "] ", 0) == 0; });
        if (name != names.end()) {
            lines.units[*name] += line.substr(name->size() + 3) + "\n";
            lines.last_relayed[*name] = at;
        } else {
            lines.own.push_back(line);
            lines.own_at.push_back(at);
        }
    }
    return lines;
}

// The record split at each attachment: the bulk transfers of each.
std::vector<std::vector<std::string>> per_attachment(const std::vector<std::string>& events)
{
    std::vector<std::vector<std::string>> parts(1);
    for (const std::string& event : events) {
        if (event.rfind("attached ", 0) == 0 && !parts.back().empty())
            parts.emplace_back();
        else if (event.rfind("bulk ", 0) == 0)
            parts.back().push_back(event);
    }
    return parts;
}

class Watch : public InFreshDir {
protected:
    VirtualOutcome run(const std::vector<std::string>& units, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& wrapper = {}, const std::string& user = {},
                       const std::vector<std::string>& around = {})
    {
        // The station's private copy goes in here, where the test can see that it
        // was removed; another user gets a folder that anyone may write, as /tmp.
        const fs::path temporary = user.empty() ? dir : dir / "tmp";
        if (!user.empty()) {
            fs::create_directory(temporary);
            fs::permissions(temporary, fs::perms::all | fs::perms::sticky_bit);
        }
        setenv("TMPDIR", temporary.c_str(), 1);
        VirtualRun run = plain_run(units, arguments);
        run.wrapper = wrapper;
        run.user = user;
        run.around = around;
        // Only a guard against a hang: a long run under the sanitizers on a busy
        // machine takes well over a minute.
        VirtualOutcome result = run_virtual(dir, run, std::chrono::seconds(300));
        unsetenv("TMPDIR");
        EXPECT_FALSE(result.hung);
        for (const auto& entry : fs::directory_iterator(temporary))
            EXPECT_NE(entry.path().filename().string().rfind("flasher-", 0), 0u) << entry.path() << " left behind";
        return result;
    }
};

// Each own line at its place, as a list of lines.
void expect_result_after_its_lines(const Lines& lines, const std::string& name)
{
    const auto result = std::find_if(lines.own.begin(), lines.own.end(),
                                     [&](const std::string& line) { return line.rfind(name + ": ", 0) == 0; });
    ASSERT_NE(result, lines.own.end()) << name;
    EXPECT_GT(lines.own_at[static_cast<std::size_t>(result - lines.own.begin())], lines.last_relayed.at(name)) << name;
}

TEST_F(Watch, UnitsArrivingOneAfterAnotherEachGetTheirOwnWholeRun)
{
    const Bytes image = patterned_image(11 + 3 * 2048 + 16);
    const std::string path = write_image(image);
    const VirtualOutcome result =
        run({"serial=A1,attach=0.5", "serial=B2,attach=2", "serial=C3,attach=3.5"}, {"--watch", "--count", "3", path});

    EXPECT_EQ(result.status, 0);
    const std::vector<std::string> names{"3 A1", "2 B2", "1 C3"};
    const Lines lines = take_apart(result.err, names);
    const RunTrace want = expected_run({path}, &image, flasher::libusb_build_values);
    std::vector<std::string> own = lines.own;
    ASSERT_EQ(own.size(), 5u) << result.err;
    EXPECT_EQ(own.front(), waiting);
    EXPECT_EQ(own.back(), "3 done, 0 failed, 0 interrupted");
    std::sort(own.begin() + 1, own.end() - 1);
    EXPECT_EQ(std::vector<std::string>(own.begin() + 1, own.end() - 1),
              (std::vector<std::string>{"1 C3: done", "2 B2: done", "3 A1: done"}));
    for (std::size_t unit = 0; unit < names.size(); ++unit) {
        EXPECT_EQ(lines.units.at(names[unit]), want.err) << names[unit];
        expect_result_after_its_lines(lines, names[unit]);
        EXPECT_EQ(per_attachment(result.events[unit]), std::vector<std::vector<std::string>>{bulk_record(want.log)})
            << names[unit];
    }
}

TEST_F(Watch, EraseAllOnUnitsAttachedAtTheStart)
{
    const VirtualOutcome result = run({"serial=A1", "serial=B2"}, {"--watch", "--count", "2", "erase", "all"});

    EXPECT_EQ(result.status, 0);
    const Lines lines = take_apart(result.err, {"2 A1", "1 B2"});
    const RunTrace want = expected_run({"erase", "all"}, nullptr, flasher::libusb_build_values);
    EXPECT_EQ(lines.units.at("2 A1"), want.err);
    EXPECT_EQ(lines.units.at("1 B2"), want.err);
    EXPECT_EQ(bulk_events(result.events[0]), bulk_record(want.log));
    EXPECT_EQ(lines.own.back(), "2 done, 0 failed, 0 interrupted");
}

TEST_F(Watch, AUnitDetachedPartWayFailsAndTheStationTakesTheNext)
{
    // A1 goes once it has taken 4 of its 40 pages; B2 comes once A1's run has failed.
    const Bytes image = patterned_image(11 + 40 * 2048);
    const std::string path = write_image(image);
    const std::size_t taken_whole = before_pages + 4 * per_page;
    const VirtualOutcome result = run({"serial=A1,detach=bulk:" + std::to_string(taken_whole), "serial=B2,attach=USR1"},
                                      {"--watch", "--count", "1", path}, {}, {}, usr1_after("2 A1: failed", 1));

    EXPECT_EQ(result.status, 0);
    const Lines lines = take_apart(result.err, {"2 A1", "1 B2"});
    const std::vector<std::string> own{waiting, "2 A1: failed: error during flashing", "1 B2: done",
                                       "1 done, 1 failed, 0 interrupted"};
    EXPECT_EQ(lines.own, own) << result.err;
    const RunTrace whole = expected_run({path}, &image, flasher::libusb_build_values);
    EXPECT_EQ(lines.units.at("1 B2"), whole.err);
    EXPECT_EQ(bulk_events(result.events[1]), bulk_record(whole.log));
    // What A1 took before it went is the start of the whole run, and the next transfer found it gone.
    const std::vector<std::string> taken = bulk_events(result.events[0]);
    const std::vector<std::string> all = bulk_record(whole.log);
    ASSERT_EQ(taken.size(), taken_whole + 1);
    EXPECT_TRUE(std::equal(taken.begin(), taken.end() - 1, all.begin()));
    EXPECT_EQ(taken.back(), bulk_event(writes_of(whole.log)[taken_whole], 0, "gone"));
}

TEST_F(Watch, TheSameUnitAttachedAgainIsFlashedAgain)
{
    const Bytes image = patterned_image(11 + 2048);
    const std::string path = write_image(image);
    // Detached once its first run is done, and attached again at once.
    const VirtualOutcome result =
        run({"serial=A1,detach=USR1,attach=0"}, {"--watch", "--count", "2", path}, {}, {}, usr1_after("1 A1: done", 1));

    EXPECT_EQ(result.status, 0);
    const Lines lines = take_apart(result.err, {"1 A1"});
    EXPECT_EQ(lines.own,
              (std::vector<std::string>{waiting, "1 A1: done", "1 A1: done", "2 done, 0 failed, 0 interrupted"}));
    const RunTrace whole = expected_run({path}, &image, flasher::libusb_build_values);
    EXPECT_EQ(lines.units.at("1 A1"), whole.err + whole.err);
    EXPECT_EQ(per_attachment(result.events[0]),
              (std::vector<std::vector<std::string>>{bulk_record(whole.log), bulk_record(whole.log)}));
}

TEST_F(Watch, AUnitThatBecomesReadyIsTakenAndOneThatStaysSoWaitsOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the program as the user nobody";
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    // A long run, so that the unit that stays unready is seen waiting before it ends.
    const Bytes image = patterned_image(11 + 40 * 2048);
    const std::string path = write_image(image);
    // A1 becomes ready once both have been said waiting.
    const VirtualOutcome result =
        run({"serial=A1,open=denied,ready=USR1", "serial=B2,open=denied"}, {"--watch", "--count", "1", path}, {},
            "nobody", usr1_after("waiting: no permission", 2));

    EXPECT_EQ(result.status, 0);
    // The unit's serial cannot be read while it is denied; once ready, it can.
    const Lines lines = take_apart(result.err, {"2 A1"});
    std::vector<std::string> own = lines.own;
    ASSERT_EQ(own.size(), 5u) << result.err;
    std::sort(own.begin() + 1, own.begin() + 3);
    EXPECT_EQ(own, (std::vector<std::string>{waiting, "1: waiting: no permission", "2: waiting: no permission",
                                             "2 A1: done", "1 done, 0 failed, 0 interrupted"}))
        << result.err;
    const RunTrace whole = expected_run({path}, &image, flasher::libusb_build_values);
    EXPECT_EQ(bulk_events(result.events[0]), bulk_record(whole.log));
    EXPECT_TRUE(bulk_events(result.events[1]).empty());
}

// Units attached while the station runs are reachable as those there from the
// start, for a station run as another user too: one on a bus of its own,
// attached once the station is waiting, and one below a hub, attached as soon
// as the command has started.
TEST_F(Watch, UnitsAttachedLaterAreReachableForAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the program as the user nobody";
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const Bytes image = patterned_image(11 + 3 * 2048 + 16);
    const std::string path = write_image(image);
    const VirtualOutcome result = run({"serial=A1,attach=USR1", "serial=B2,location=2-1.3,attach=bulk:0"},
                                      {"--watch", "--count", "2", path}, {}, "nobody", usr1_after(waiting, 1));

    EXPECT_EQ(result.status, 0) << result.err;
    const Lines lines = take_apart(result.err, {"1 A1", "2-1.3 B2"});
    std::vector<std::string> own = lines.own;
    ASSERT_EQ(own.size(), 4u) << result.err;
    std::sort(own.begin() + 1, own.end() - 1);
    EXPECT_EQ(own,
              (std::vector<std::string>{waiting, "1 A1: done", "2-1.3 B2: done", "2 done, 0 failed, 0 interrupted"}));
    const RunTrace whole = expected_run({path}, &image, flasher::libusb_build_values);
    for (std::size_t unit = 0; unit < 2; ++unit)
        EXPECT_EQ(bulk_events(result.events[unit]), bulk_record(whole.log)) << unit;
}

// A unit detached while its run waits in the pause after the erase: polls no
// longer list it, yet its run goes on until it fails, and its result line and
// record follow. B2 keeps the station going until then.
TEST_F(Watch, AUnitDetachedInThePauseAfterTheEraseGetsItsResult)
{
    const Bytes image = patterned_image(11 + 3 * 2048 + 16);
    const std::string path = write_image(image);
    const std::string report = (dir / "report.jsonl").string();
    const VirtualOutcome result =
        run({"serial=A1,detach=USR1", "serial=B2"}, {"--report", report, "--watch", "--count", "1", path},
            {SIGNAL_AFTER, "[2 A1] erased", "1", "USR1", "parent"});

    EXPECT_EQ(result.status, 0);
    const Lines lines = take_apart(result.err, {"2 A1", "1 B2"});
    std::vector<std::string> own = lines.own;
    ASSERT_EQ(own.size(), 4u) << result.err;
    std::sort(own.begin() + 1, own.end() - 1);
    EXPECT_EQ(own, (std::vector<std::string>{waiting, "1 B2: done", "2 A1: failed: error during flashing",
                                             "1 done, 1 failed, 0 interrupted"}))
        << result.err;
    expect_result_after_its_lines(lines, "2 A1");
    std::ifstream records(report);
    int failed_records = 0;
    for (std::string line; std::getline(records, line);)
        failed_records += line.find(R"("serial":"A1")") != std::string::npos &&
                          line.find(R"("result":"failed")") != std::string::npos;
    EXPECT_EQ(failed_records, 1);
}

// A run that has ended with more of its output unread than the station reads
// at once (it was held while the run printed 420 page lines): its result line
// still comes after the last of them.
TEST_F(Watch, AResultLineFollowsAllItsRunPrinted)
{
    const Bytes image = patterned_image(11 + 421 * 2048);
    const std::string path = write_image(image);
    const VirtualOutcome result =
        run({"serial=A1"}, {"--watch", "--count", "1", path}, {HOLD_AFTER, "[1 A1] page: 0", "/"});

    EXPECT_EQ(result.status, 0);
    const Lines lines = take_apart(result.err, {"1 A1"});
    EXPECT_EQ(lines.own, (std::vector<std::string>{waiting, "1 A1: done", "1 done, 0 failed, 0 interrupted"}));
    EXPECT_EQ(lines.units.at("1 A1"), expected_run({path}, &image, flasher::libusb_build_values).err);
    expect_result_after_its_lines(lines, "1 A1");
}

// A unit taken is left to its run: the station's polls open it no more, and
// only the poll that found it and the run itself ever open it.
TEST_F(Watch, AUnitBeingFlashedIsNotOpenedByTheLooks)
{
    // The erase's pause and 40 pages: several polls come while it flashes.
    const Bytes image = patterned_image(11 + 40 * 2048);
    const std::string path = write_image(image);
    const VirtualOutcome result = run({"serial=A1"}, {"--watch", "--count", "1", path});

    EXPECT_EQ(result.status, 0);
    const std::vector<std::string>& events = result.events[0];
    EXPECT_EQ(std::count(events.begin(), events.end(), "open"), 2) << testing::PrintToString(events);
    const auto first_bulk =
        std::find_if(events.begin(), events.end(), [](const std::string& event) { return event.starts_with("bulk "); });
    EXPECT_EQ(std::find(first_bulk, events.end(), "open"), events.end());
}

// --count ends the station as the Nth unit is done: B2 is attached while the
// station is held in its wait, A1's run ends meanwhile, and the poll then due
// never comes. A1's trailer hangs until libusb gives up on it, so that A1 is
// still running when the station is held. With a report, A1's last output is
// its word on its record, read in the same wait as the end of its output.
class CountReached : public Watch, public testing::WithParamInterface<bool> { };

TEST_P(CountReached, TakesNoUnitAttachedInTheSamePass)
{
    const Bytes image = patterned_image(11 + 3 * 2048 + 16);
    const std::string path = write_image(image);
    const std::string trailer = std::to_string(3 + 3 * 33);
    std::vector<std::string> arguments{"--watch", "--count", "1", path};
    if (GetParam())
        arguments.insert(arguments.begin(), {"--report", (dir / "r.jsonl").string()});
    const VirtualOutcome result = run({"serial=A1,fault=" + trailer + ":hang", "serial=B2,attach=USR1"}, arguments,
                                      {HOLD_AFTER, "[2 A1] page: 2", "/dev/bus/usb/001/001"});

    EXPECT_EQ(result.status, 0);
    const Lines lines = take_apart(result.err, {"2 A1", "1 B2"});
    EXPECT_EQ(lines.own, (std::vector<std::string>{waiting, "2 A1: done", "1 done, 0 failed, 0 interrupted"}))
        << result.err;
    EXPECT_EQ(lines.units.count("1 B2"), 0u);
    // Attached, and never opened: no poll came after the count was reached.
    EXPECT_EQ(result.events[1], std::vector<std::string>{"attached 1"});
}

INSTANTIATE_TEST_SUITE_P(Watch, CountReached, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "WithReport" : "WithoutReport");
                         });

// After a Ctrl-C the station only waits for the runs in progress: B2, attached
// while it is held in that wait with a poll due, is never even opened. C3's
// erase hangs until libusb gives up on it, so that a run is still in progress
// when A1's has said it was interrupted.
TEST_F(Watch, AUnitAttachedAfterCtrlCIsNotTaken)
{
    const Bytes image = patterned_image(11 + 3 * 2048 + 16);
    const std::string path = write_image(image);
    // Ctrl-C reaches the whole job as A1's first page header comes in.
    const VirtualOutcome result =
        run({"serial=A1,fault=3:signal-all:INT", "serial=B2,attach=USR1", "serial=C3,fault=0:hang"}, {"--watch", path},
            {HOLD_AFTER, "[3 A1] interrupted", "/dev/bus/usb/002/001"});

    EXPECT_EQ(result.status, 128 + 2);
    const Lines lines = take_apart(result.err, {"3 A1", "2 B2", "1 C3"});
    std::vector<std::string> own = lines.own;
    ASSERT_EQ(own.size(), 4u) << result.err;
    std::sort(own.begin() + 1, own.end() - 1);
    // C3's erase moved nothing: that ends its run before the interrupt is checked.
    EXPECT_EQ(own, (std::vector<std::string>{waiting, "1 C3: failed: erase error", "3 A1: interrupted",
                                             "0 done, 1 failed, 1 interrupted"}))
        << result.err;
    EXPECT_EQ(result.events[1], std::vector<std::string>{"attached 1"});
}

// Ctrl-C (the whole group) or a SIGTERM to the station alone: while idle, and while two units flash.
struct StopCase {
    const char* name;
    std::vector<std::string> units;
    std::vector<std::string> signal;  // signal_after's words, and a command the station runs under
    std::vector<std::string> own;
    int status;
};

void PrintTo(const StopCase& c, std::ostream* out)
{
    *out << c.name;
}

class Stopped : public Watch, public testing::WithParamInterface<StopCase> { };

TEST_P(Stopped, ResultsThenTotalsThenEndsAsTheSignalWould)
{
    const StopCase& c = GetParam();
    const Bytes image = patterned_image(11 + 3 * 2048 + 16);
    const std::string path = write_image(image);
    std::vector<std::string> wrapper{SIGNAL_AFTER};
    wrapper.insert(wrapper.end(), c.signal.begin(), c.signal.end());
    const VirtualOutcome result = run(c.units, {"--watch", path}, wrapper);

    EXPECT_EQ(result.status, c.status);
    const Lines lines = take_apart(result.err, {"2 A1", "1 B2"});
    std::vector<std::string> own = lines.own;
    if (own.size() > 2)
        std::sort(own.begin() + 1, own.end() - 1);
    EXPECT_EQ(own, c.own) << result.err;
    const std::string stopped = "continuing with flashing\nerased\ninterrupted after the erase; flash the unit again\n";
    for (const auto& [name, relayed] : lines.units)
        EXPECT_EQ(relayed, stopped) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Stopped,
    testing::Values(StopCase{"CtrlCWhileIdle",
                             {"serial=A1,attach=USR1"},
                             {waiting, "1", "INT", "group"},
                             {waiting, "0 done, 0 failed, 0 interrupted"},
                             128 + 2},
                    StopCase{"TermWhileIdle",
                             {},
                             {waiting, "1", "TERM", "alone"},
                             {waiting, "0 done, 0 failed, 0 interrupted"},
                             128 + 15},
                    StopCase{"CtrlCWhileTwoFlash",
                             {"serial=A1", "serial=B2"},
                             {"erased", "2", "INT", "group"},
                             {waiting, "1 B2: interrupted", "2 A1: interrupted", "0 done, 0 failed, 2 interrupted"},
                             128 + 2},
                    StopCase{"TermWhileTwoFlash",
                             {"serial=A1", "serial=B2"},
                             {"erased", "2", "TERM", "alone"},
                             {waiting, "1 B2: interrupted", "2 A1: interrupted", "0 done, 0 failed, 2 interrupted"},
                             128 + 15},
                    // Started with SIGTERM ignored, as a parent may leave it: a SIGTERM still stops the station.
                    StopCase{"TermWhileTwoFlashStartedWithTermIgnored",
                             {"serial=A1", "serial=B2"},
                             {"erased", "2", "TERM", "alone", "/bin/sh", "-c", "trap '' TERM; exec \"$0\" \"$@\""},
                             {waiting, "1 B2: interrupted", "2 A1: interrupted", "0 done, 0 failed, 2 interrupted"},
                             128 + 15}),
    [](const testing::TestParamInfo<StopCase>& param) { return std::string(param.param.name); });

// An image that is a pipe is read once by the station; every unit gets all of it.
struct PipeCase {
    const char* name;
    std::vector<std::string> options;
    const char* feed;  // the shell's way of handing over IMAGE, FIFO or /dev/stdin
    const char* image_argument;
};

void PrintTo(const PipeCase& c, std::ostream* out)
{
    *out << c.name;
}

class PipeImage : public Watch, public testing::WithParamInterface<PipeCase> { };

TEST_P(PipeImage, EveryUnitGetsTheWholeImage)
{
    const PipeCase& c = GetParam();
    const Bytes image = patterned_image(11 + 3 * 2048 + 16);
    const std::string path = write_image(image);
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string feed = c.feed;
    for (const auto& [word, value] : {std::pair{"IMAGE", path}, std::pair{"FIFO", fifo}}) {
        for (std::size_t at = feed.find(word); at != std::string::npos; at = feed.find(word))
            feed.replace(at, std::string(word).size(), value);
    }
    std::vector<std::string> arguments = c.options;
    arguments.push_back(std::string(c.image_argument) == "FIFO" ? fifo : c.image_argument);
    const VirtualOutcome result = run({"serial=A1", "serial=B2"}, arguments, {"sh", "-c", feed});

    EXPECT_EQ(result.status, 0) << result.err;
    const RunTrace whole = expected_run({path}, &image, flasher::libusb_build_values);
    const Lines lines = take_apart(result.err, {"2 A1", "1 B2"});
    EXPECT_EQ(lines.units.at("2 A1"), whole.err);
    EXPECT_EQ(lines.units.at("1 B2"), whole.err);
    EXPECT_EQ(bulk_events(result.events[0]), bulk_record(whole.log));
    EXPECT_EQ(bulk_events(result.events[1]), bulk_record(whole.log));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipeImage,
    testing::Values(PipeCase{"EachFromAFifo", {"--each"}, "cat IMAGE >FIFO & exec \"$0\" \"$@\"", "FIFO"},
                    PipeCase{"EachFromStdin", {"--each"}, "cat IMAGE | \"$0\" \"$@\"", "/dev/stdin"},
                    PipeCase{
                        "WatchFromAFifo", {"--watch", "--count", "2"}, "cat IMAGE >FIFO & exec \"$0\" \"$@\"", "FIFO"},
                    PipeCase{"WatchFromStdin", {"--watch", "--count", "2"}, "cat IMAGE | \"$0\" \"$@\"", "/dev/stdin"}),
    [](const testing::TestParamInfo<PipeCase>& param) { return std::string(param.param.name); });

}  // namespace
