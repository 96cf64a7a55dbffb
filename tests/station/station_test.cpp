// --each through the real flasher-libusb on units emulated by virtual-usb: every
// unit gets an ordinary run of its own, byte for byte, its lines relayed whole
// behind its name, and the summary names each unit in the order of the listing.
#include "tests/support/fresh_dir.h"
#include "tests/support/image.h"
#include "tests/support/lines.h"
#include "tests/support/oracle.h"
#include "tests/support/virtual_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The station's standard error, taken apart: what was relayed for each unit,
// its prefix taken off, and every line that is no unit's, in order.
struct Relayed {
    std::map<std::string, std::string> units;
    std::string rest;
};

Relayed take_apart(const std::string& err, const std::vector<std::string>& names)
{
    Relayed relayed;
    std::istringstream stream(err);
    for (std::string line; std::getline(stream, line);) {
        bool relayed_line = false;
        for (const std::string& name : names) {
            const std::string prefix = "[" + name + "] ";
            if (line.rfind(prefix, 0) == 0) {
                relayed.units[name] += line.substr(prefix.size()) + "\n";
                relayed_line = true;
                break;
            }
        }
        if (!relayed_line)
            relayed.rest += line + "\n";
    }
    return relayed;
}

// One summary line per unit, in listing order.
std::string summary(const std::vector<std::string>& names, const std::vector<std::string>& endings)
{
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += names[i] + ": " + endings[i] + "\n";
    return text;
}

// The text with the image's path put in wherever IMAGE is written.
std::string with_image(std::string text, const std::string& path)
{
    for (std::size_t at = text.find("IMAGE"); at != std::string::npos; at = text.find("IMAGE", at + path.size()))
        text.replace(at, 5, path);
    return text;
}

std::vector<std::string> with_image(std::vector<std::string> words, const std::string& path)
{
    for (std::string& word : words)
        word = with_image(word, path);
    return words;
}

// What a child is given after its options: the station's words after its own.
std::vector<std::string> run_words(const std::vector<std::string>& arguments)
{
    std::vector<std::string> words;
    for (const std::string& word : arguments) {
        if (!words.empty() || word.rfind("--", 0) != 0)
            words.push_back(word);
    }
    return words;
}

class StationOnVirtualUnits : public InFreshDir {
protected:
    // virtual-usb with these units runs flasher-libusb with these arguments,
    // under `wrapper` when given.
    VirtualOutcome run(const std::vector<std::string>& units, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& wrapper = {}, const std::string& user = {})
    {
        VirtualRun run = plain_run(units, arguments);
        run.wrapper = wrapper;
        run.user = user;
        VirtualOutcome result = run_virtual(dir, run);
        EXPECT_FALSE(result.hung);
        return result;
    }
};

// Units, a station's command line, and the names its lines give the units.
struct EachCase {
    const char* name;
    std::vector<std::string> units;
    std::vector<std::string> arguments;
    std::vector<std::string> names;
    std::vector<std::string> wrapper = {};  // the station runs under this command
};

std::vector<std::string> many_units()
{
    std::vector<std::string> units;
    for (const std::string& location : many_locations())
        units.push_back("serial=S,location=" + location);
    return units;
}

std::vector<std::string> many_names()
{
    std::vector<std::string> names;
    for (const std::string& location : many_locations())
        names.push_back(location + " S");
    return names;
}

void PrintTo(const EachCase& c, std::ostream* out)
{
    *out << c.name;
}

class StationEveryUnitOnVirtualUnits : public StationOnVirtualUnits, public testing::WithParamInterface<EachCase> { };

TEST_P(StationEveryUnitOnVirtualUnits, GetsItsOwnWholeRun)
{
    const EachCase& c = GetParam();
    const Bytes image = reference_image();
    const std::vector<std::string> arguments = with_image(c.arguments, write_image(image));
    const VirtualOutcome result = run(c.units, arguments, c.wrapper);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    Relayed relayed = take_apart(result.err, c.names);
    EXPECT_EQ(relayed.rest, summary(c.names, std::vector<std::string>(c.names.size(), "done")));
    const RunTrace want = expected_run(run_words(arguments), &image, flasher::libusb_build_values);
    for (std::size_t unit = 0; unit < c.units.size(); ++unit) {
        EXPECT_EQ(relayed.units[c.names[unit]], want.err) << c.names[unit];
        EXPECT_EQ(bulk_events(result.events[unit]), bulk_record(want.log)) << c.names[unit];
    }
}

const std::vector<std::string> four_units{"serial=A1", "serial=B2", "serial=C3", "serial=D4"};
const std::vector<std::string> four_names{"4 A1", "3 B2", "2 C3", "1 D4"};

INSTANTIATE_TEST_SUITE_P(
    Cases, StationEveryUnitOnVirtualUnits,
    testing::Values(EachCase{"FourUnitsFlashed", four_units, {"--each", "IMAGE"}, four_names},
                    EachCase{"FourUnitsErasedWhole", four_units, {"--each", "erase", "all"}, four_names},
                    EachCase{"StrictWithAWholeImage",
                             {"serial=A1", "serial=B2"},
                             {"--strict", "--each", "IMAGE", "all"},
                             {"2 A1", "1 B2"}},
                    // Only the location distinguishes these, here the ports of a hub; an empty
                    // serial leaves the location alone in the name.
                    EachCase{"SameAndEmptySerialsByLocation",
                             {"serial=S,location=1-3.2", "serial=S,location=1-3.1", "serial=,location=1-2",
                              "serial=,location=1-1"},
                             {"--each", "IMAGE"},
                             {"1-3.2 S", "1-3.1 S", "1-2", "1-1"}},
                    EachCase{"MoreThanSixtyFourUnitsErased", many_units(), {"--each", "erase"}, many_names()},
                    // As some service managers start a program: the station collects its
                    // children's statuses all the same.
                    EachCase{"StartedWithChildSignalsIgnored",
                             {"serial=A1", "serial=B2"},
                             {"--each", "IMAGE"},
                             {"2 A1", "1 B2"},
                             {"/usr/bin/env", "--ignore-signal=CHLD"}}),
    [](const testing::TestParamInfo<EachCase>& param) { return std::string(param.param.name); });

TEST_F(StationOnVirtualUnits, OneUnitFailsPartWayWhileTheOthersFinish)
{
    const Bytes image = reference_image();
    const std::string path = write_image(image);
    const VirtualOutcome result = run({"serial=A1", "serial=B2,fault=47+:gone", "serial=C3"}, {"--each", path});

    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> names{"3 A1", "2 B2", "1 C3"};
    Relayed relayed = take_apart(result.err, names);
    EXPECT_EQ(relayed.rest, summary(names, {"done", "failed: error during flashing", "done"}));
    const RunTrace whole = expected_run({path}, &image, flasher::libusb_build_values);
    UsbScript gone;
    gone.gone_from = 47;
    const RunTrace failed = expected_run({path}, &image, flasher::libusb_build_values, gone);
    EXPECT_EQ(relayed.units["3 A1"], whole.err);
    EXPECT_EQ(relayed.units["2 B2"], failed.err);
    EXPECT_EQ(relayed.units["1 C3"], whole.err);
    EXPECT_EQ(bulk_events(result.events[0]), bulk_record(whole.log));
    std::vector<std::string> cut = bulk_record(failed.log);
    cut.back() = bulk_event(writes_of(failed.log).back(), 0, "gone");
    EXPECT_EQ(bulk_events(result.events[1]), cut);
    EXPECT_EQ(bulk_events(result.events[2]), bulk_record(whole.log));
}

// A run ended by a signal other than an interrupt says which; the others finish.
TEST_F(StationOnVirtualUnits, ARunEndedByAnotherSignalFailsWithIt)
{
    const Bytes image = reference_image();
    const std::string path = write_image(image);
    const VirtualOutcome result = run({"serial=A1,fault=5:signal:KILL", "serial=B2"}, {"--each", path});

    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> names{"2 A1", "1 B2"};
    const Relayed relayed = take_apart(result.err, names);
    // The emulator may say that the killed run left its connection open; the summary ends it all.
    const std::string want = summary(names, {"failed: ended by signal 9", "done"});
    EXPECT_TRUE(relayed.rest.ends_with("\n" + want) || relayed.rest == want) << relayed.rest;
}

// A Ctrl-C that lands once the search has found the units (here while the
// station reads a unit's serial) starts no child: the units are never flashed.
TEST_F(StationOnVirtualUnits, AnInterruptAfterTheSearchStartsNoChild)
{
    const Bytes image = reference_image();
    const std::string path = write_image(image);
    const VirtualOutcome result = run({"serial=A1,open-signal=INT", "serial=B2"}, {"--each", path});

    EXPECT_EQ(result.status, 128 + 2);
    const std::vector<std::string> names{"2 A1", "1 B2"};
    const Relayed relayed = take_apart(result.err, names);
    EXPECT_EQ(relayed.rest, summary(names, {"interrupted", "interrupted"}));
    EXPECT_TRUE(relayed.units.empty());
    // Each opened once, by the listing.
    for (const std::vector<std::string>& events : result.events) {
        EXPECT_EQ(std::count(events.begin(), events.end(), "open"), 1) << testing::PrintToString(events);
        EXPECT_EQ(bulk_events(events), std::vector<std::string>{});
    }
}

// A run that cannot be started fails with the reason, and the station goes on
// with every other unit. Here the station runs from a copy of the program that
// is removed while the station is stopped in its first listing of the units
// (open-signal=STOP), so that no child can be started from it.
TEST_F(StationOnVirtualUnits, AChildThatCannotBeStartedFailsWithTheReason)
{
    const Bytes image = reference_image();
    const std::string path = write_image(image);
    const std::string copy = (dir / "flasher-copy").string();
    const std::string script = "cp \"$0\" \"$COPY\" && { \"$COPY\" \"$@\" & pid=$!; "
                               "until grep -q '^State:.*stopped' /proc/$pid/status; do sleep 0.01; done; "
                               "rm \"$COPY\"; kill -CONT $pid; wait $pid; }";
    setenv("COPY", copy.c_str(), 1);
    const VirtualOutcome result =
        run({"serial=A1,open-signal=STOP", "serial=B2"}, {"--each", path}, {"sh", "-c", script});
    unsetenv("COPY");

    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> names{"2 A1", "1 B2"};
    const Relayed relayed = take_apart(result.err, names);
    // The program as the platform names it once removed, or (without /proc/self/exe) as it was started.
    const std::string removed = "failed: cannot start " + copy + " (deleted): No such file or directory";
    const std::string named = "failed: cannot start " + copy + ": No such file or directory";
    EXPECT_TRUE(relayed.rest == summary(names, {removed, removed}) || relayed.rest == summary(names, {named, named}))
        << relayed.rest;
    for (const std::vector<std::string>& events : result.events)
        EXPECT_EQ(bulk_events(events), std::vector<std::string>{});
}

TEST_F(StationOnVirtualUnits, UnitsThatCannotBeOpenedGetNoRunAndFail)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the program as the user nobody";
    // The user nobody must reach the image in here.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const Bytes image = reference_image();
    const std::string path = write_image(image);
    const VirtualOutcome result = run({"serial=A1", "serial=B2,open=denied", "serial=C3,claim=busy", "serial=D4"},
                                      {"--each", path}, {}, "nobody");

    EXPECT_EQ(result.status, 1);
    // The unit that cannot be opened cannot report its serial either.
    const std::vector<std::string> names{"4 A1", "3", "2 C3", "1 D4"};
    Relayed relayed = take_apart(result.err, names);
    EXPECT_EQ(relayed.rest, summary(names, {"done", "failed: no permission", "failed: busy", "done"}));
    const RunTrace want = expected_run({path}, &image, flasher::libusb_build_values);
    for (const std::size_t unit : {0u, 3u}) {
        EXPECT_EQ(relayed.units[names[unit]], want.err) << names[unit];
        EXPECT_EQ(bulk_events(result.events[unit]), bulk_record(want.log)) << names[unit];
    }
    EXPECT_EQ(relayed.units.count("3") + relayed.units.count("2 C3"), 0u);
    // The busy unit was opened once, by the listing, and sent nothing.
    EXPECT_EQ(bulk_events(result.events[2]), std::vector<std::string>{});
    EXPECT_EQ(std::count(result.events[2].begin(), result.events[2].end(), "open"), 1);
    EXPECT_EQ(bulk_events(result.events[1]), std::vector<std::string>{});
}

// The samples of a metrics file, by series: "flasher_units_running" -> "0".
std::map<std::string, std::string> metrics_samples(const fs::path& file)
{
    std::map<std::string, std::string> samples;
    for (const std::string& line : lines_in(file)) {
        if (line.rfind("flasher_", 0) == 0)
            samples[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
    }
    return samples;
}

// --each --metrics: the last file counts every unit as the summary says it,
// the busy one that got no run as failed without a duration, and the lines
// are those of a station without the option.
TEST_F(StationOnVirtualUnits, EachCountsEveryUnitInItsMetricsFile)
{
    const std::string path = write_image(reference_image());
    fs::create_directory(dir / "metrics");
    const fs::path metrics = dir / "metrics" / "flasher.prom";
    const VirtualOutcome result = run({"serial=A1", "serial=B2,fault=47+:gone", "serial=C3,claim=busy"},
                                      {"--each", "--metrics", metrics.string(), path});

    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> names{"3 A1", "2 B2", "1 C3"};
    EXPECT_EQ(take_apart(result.err, names).rest,
              summary(names, {"done", "failed: error during flashing", "failed: busy"}));
    const std::map<std::string, std::string> samples = metrics_samples(metrics);
    const std::map<std::string, std::string> counts{
        {"flasher_units_total{result=\"done\"}", "1"},
        {"flasher_units_total{result=\"failed\"}", "2"},
        {"flasher_units_total{result=\"interrupted\"}", "0"},
        {"flasher_units_running", "0"},
        {"flasher_units_waiting", "0"},
        {"flasher_unit_duration_seconds_count", "2"},
        {"flasher_unit_duration_seconds_bucket{le=\"+Inf\"}", "2"},
    };
    for (const auto& [series, value] : counts)
        EXPECT_EQ(samples.count(series) ? samples.at(series) : "none", value) << series;
    // The image by its path as given, and a digest of 64 hex digits.
    const std::string info = "flasher_image_info{image=\"" + path + "\",sha256=\"";
    const auto image_info = samples.lower_bound(info);
    ASSERT_NE(image_info, samples.end());
    EXPECT_TRUE(image_info->first.starts_with(info) && image_info->first.size() == info.size() + 64 + 2)
        << image_info->first;
    EXPECT_EQ(image_info->second, "1");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "metrics"))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"flasher.prom"});
}

// A metrics file that cannot be written is said once, as the station's own
// failure, however often the station tries; every unit is flashed whole and
// the status is the units' alone.
TEST_F(StationOnVirtualUnits, AMetricsFileThatCannotBeWrittenIsSaidOnceAndTheUnitsAreFlashed)
{
    const Bytes image = reference_image();
    const std::string path = write_image(image);
    const std::string metrics = (dir / "missing" / "flasher.prom").string();
    const VirtualOutcome result = run({"serial=A1", "serial=B2"}, {"--each", "--metrics", metrics, path});

    EXPECT_EQ(result.status, 0);
    const std::vector<std::string> names{"2 A1", "1 B2"};
    EXPECT_EQ(take_apart(result.err, names).rest,
              "cannot write metrics " + metrics + ": No such file or directory\n" + summary(names, {"done", "done"}));
    const RunTrace whole = expected_run({path}, &image, flasher::libusb_build_values);
    EXPECT_EQ(bulk_events(result.events[0]), bulk_record(whole.log));
    EXPECT_EQ(bulk_events(result.events[1]), bulk_record(whole.log));
}

TEST_F(StationOnVirtualUnits, NoUnitAttachedRetriesThenGivesUp)
{
    // A device with other IDs is no unit of ours.
    const VirtualOutcome result = run({"ids=1d50:6018"}, {"--each", "erase"});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              times(16, "cannot open usb connection, trying again\n") + "cannot open usb connection, giving up\n");
    EXPECT_EQ(result.events[0], std::vector<std::string>{});
}

TEST_F(StationOnVirtualUnits, InterruptedWhileSearchingEndsAsTheSignalWould)
{
    const VirtualOutcome result =
        run({"ids=1d50:6018"}, {"--each", "erase"}, {SIGNAL_AFTER, "trying again", "2", "INT", "group"});

    EXPECT_EQ(result.status, 128 + 2);
    EXPECT_EQ(result.err, times(2, "cannot open usb connection, trying again\n") +
                              "interrupted while searching; the unit was not touched\n");
}

// A station's command line that is refused before any unit is listed.
struct RefusalCase {
    const char* name;
    std::vector<std::string> arguments;
    std::size_t image_size;
    std::string err;  // IMAGE means the image's path
};

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class StationRefusalOnVirtualUnits : public StationOnVirtualUnits, public testing::WithParamInterface<RefusalCase> { };

TEST_P(StationRefusalOnVirtualUnits, BeforeAnyUnitIsOpened)
{
    const RefusalCase& c = GetParam();
    const std::string path = write_image(patterned_image(c.image_size));
    const VirtualOutcome result = run({"serial=A1", "serial=B2"}, with_image(c.arguments, path));

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, with_image(c.err, path));
    EXPECT_EQ(result.events, (std::vector<std::vector<std::string>>{{}, {}}));
}

const std::string each_refusal = "--each flashes every attached unit: it takes no --port and no serial\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, StationRefusalOnVirtualUnits,
    testing::Values(RefusalCase{"SerialAfterEach", {"--each", "IMAGE", "A1"}, 11 + 2048, each_refusal},
                    RefusalCase{"SerialAfterEachErase", {"--each", "erase", "all", "A1"}, 0, each_refusal},
                    RefusalCase{"PortWithEach", {"--each", "--port", "2", "IMAGE"}, 11 + 2048, each_refusal},
                    RefusalCase{"StrictRaggedImage",
                                {"--each", "--strict", "IMAGE"},
                                11 + 2048 + 5,
                                "firmware IMAGE is not whole pages: 5 bytes left over\n"},
                    RefusalCase{"StrictShortImage",
                                {"--strict", "--each", "IMAGE"},
                                10,
                                "firmware IMAGE is empty or cut short: 10 bytes, not one page\n"},
                    RefusalCase{"StrictHeaderAndTrailerOnly",
                                {"--each", "--strict", "IMAGE"},
                                11 + 16,
                                "firmware IMAGE is empty or cut short: 27 bytes, not one page\n"},
                    RefusalCase{
                        "ImageTooLarge", {"--each", "IMAGE"}, 11 + 512 * 2048 + 1, "firmware too large IMAGE\n"},
                    RefusalCase{"MetricsWithoutAStation",
                                {"--metrics", "m.prom", "IMAGE"},
                                11 + 2048,
                                "--metrics needs --each or --watch\n"}),
    [](const testing::TestParamInfo<RefusalCase>& param) { return std::string(param.param.name); });

// A signal while the children run, sent once every child has printed "erased"
// and is in the pause after the erase.
struct SignalCase {
    const char* name;
    std::vector<std::string> signal;  // signal_after's words: signal, and whom it reaches
    bool children_stop;               // whether the children stop or run to the end
    int status;
};

void PrintTo(const SignalCase& c, std::ostream* out)
{
    *out << c.name;
}

class StationInterruptOnVirtualUnits : public StationOnVirtualUnits, public testing::WithParamInterface<SignalCase> { };

TEST_P(StationInterruptOnVirtualUnits, StationWaitsForEveryChildThenEndsAsTheSignalWould)
{
    const SignalCase& c = GetParam();
    const Bytes image = reference_image();
    const std::string path = write_image(image);
    std::vector<std::string> wrapper{SIGNAL_AFTER, "erased", "4"};
    wrapper.insert(wrapper.end(), c.signal.begin(), c.signal.end());
    const VirtualOutcome result = run(four_units, {"--each", path}, wrapper);

    EXPECT_EQ(result.status, c.status);
    Relayed relayed = take_apart(result.err, four_names);
    const RunTrace whole = expected_run({path}, &image, flasher::libusb_build_values);
    std::vector<std::string> record = bulk_record(whole.log);
    std::string lines = whole.err;
    if (c.children_stop) {
        // Each child stops in its pause and says so; the unit got the erase alone.
        record.resize(1);
        lines = "continuing with flashing\nerased\ninterrupted after the erase; flash the unit again\n";
    }
    EXPECT_EQ(relayed.rest, summary(four_names, std::vector<std::string>(4, c.children_stop ? "interrupted" : "done")));
    for (std::size_t unit = 0; unit < four_names.size(); ++unit) {
        EXPECT_EQ(relayed.units[four_names[unit]], lines) << four_names[unit];
        EXPECT_EQ(bulk_events(result.events[unit]), record) << four_names[unit];
    }
}

// Ctrl-C with --metrics: the last file counts every run interrupted, none
// running, each with its duration.
TEST_F(StationOnVirtualUnits, AnInterruptedStationsMetricsCountEveryRunInterrupted)
{
    const std::string path = write_image(reference_image());
    const fs::path metrics = dir / "flasher.prom";
    const VirtualOutcome result =
        run(four_units, {"--each", "--metrics", metrics.string(), path}, {SIGNAL_AFTER, "erased", "4", "INT", "group"});

    EXPECT_EQ(result.status, 128 + 2);
    EXPECT_EQ(take_apart(result.err, four_names).rest, summary(four_names, std::vector<std::string>(4, "interrupted")));
    const std::map<std::string, std::string> samples = metrics_samples(metrics);
    const std::map<std::string, std::string> counts{
        {"flasher_units_total{result=\"done\"}", "0"},        {"flasher_units_total{result=\"failed\"}", "0"},
        {"flasher_units_total{result=\"interrupted\"}", "4"}, {"flasher_units_running", "0"},
        {"flasher_unit_duration_seconds_count", "4"},
    };
    for (const auto& [series, value] : counts)
        EXPECT_EQ(samples.count(series) ? samples.at(series) : "none", value) << series;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationInterruptOnVirtualUnits,
    testing::Values(
        // Ctrl-C at a terminal reaches the whole foreground group, children and all.
        SignalCase{"CtrlC", {"INT", "group"}, true, 128 + 2},
        // A SIGTERM to the station alone is passed on to every child.
        SignalCase{"TermToTheStation", {"TERM", "alone"}, true, 128 + 15},
        // A SIGINT to the station alone is not: the children finish, the station still ends as the signal would.
        SignalCase{"IntToTheStationAlone", {"INT", "alone"}, false, 128 + 2}),
    [](const testing::TestParamInfo<SignalCase>& param) { return std::string(param.param.name); });

}  // namespace
