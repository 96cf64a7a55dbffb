// --report on runs of the real flasher-libusb on units emulated by
// virtual-usb: each unit's run leaves one record, parsed here as JSON and
// checked field by field, its digest against sha256sum's; runs that touch no
// unit leave none; a report that cannot be opened or written says so.
#include "station/hand_over.h"
#include "flasher/version.h"
#include "tests/support/fresh_dir.h"
#include "tests/support/image.h"
#include "tests/support/lines.h"
#include "tests/support/oracle.h"
#include "tests/support/virtual_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// sha256sum's digest of the file, or of its first `bytes` bytes.
std::string sha256sum(const fs::path& file, std::optional<std::size_t> bytes = std::nullopt)
{
    const std::string command = bytes ? "head -c " + std::to_string(*bytes) + " '" + file.string() + "' | sha256sum"
                                      : "sha256sum < '" + file.string() + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::array<char, 65> digest{};
    const std::size_t read = std::fread(digest.data(), 1, 64, pipe);
    pclose(pipe);
    return std::string(digest.data(), read);
}

std::string host()
{
    std::array<char, 256> name{};
    gethostname(name.data(), name.size() - 1);
    return name.data();
}

std::string last_line(const std::string& text)
{
    const std::vector<std::string> lines = lines_of(text);
    return lines.empty() ? std::string() : lines.back();
}

// The report's records, each line parsed; a line that is no JSON object fails the test.
std::vector<Json> records_in(const fs::path& report)
{
    std::vector<Json> records;
    for (const std::string& line : lines_in(report)) {
        Json record = Json::parse(line, nullptr, false);
        EXPECT_TRUE(record.is_object()) << line;
        records.push_back(std::move(record));
    }
    return records;
}

// The fields every record has, whatever the run: the time within the test's,
// in RFC 3339 UTC with milliseconds; the seconds in milliseconds, within the
// run's own time; this machine and this program.
void expect_common_fields(const Json& record, std::chrono::system_clock::time_point before,
                          std::chrono::system_clock::time_point after)
{
    const std::string time = record.value("time", "");
    ASSERT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << time;
    std::tm utc{};
    ASSERT_NE(strptime(time.c_str(), "%Y-%m-%dT%H:%M:%S", &utc), nullptr);
    const auto when =
        std::chrono::system_clock::from_time_t(timegm(&utc)) + std::chrono::milliseconds(std::stoi(time.substr(20, 3)));
    EXPECT_GE(when, std::chrono::floor<std::chrono::milliseconds>(before)) << time;
    EXPECT_LE(when, after) << time;
    ASSERT_TRUE(record["seconds"].is_number()) << record.dump();
    const double seconds = record["seconds"];
    EXPECT_GE(seconds, 0);
    EXPECT_LE(seconds, std::chrono::duration<double>(after - before).count());
    EXPECT_DOUBLE_EQ(seconds * 1000, std::round(seconds * 1000));
    EXPECT_EQ(record["host"], host());
    EXPECT_EQ(record["program"], "flasher-libusb");
    EXPECT_EQ(record["version"], flasher::flasher_version);
    EXPECT_EQ(record["ids"], "2dff:d501");
}

class Report : public InFreshDir {
protected:
    VirtualOutcome run(const std::vector<std::string>& units, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& wrapper = {}, const std::string& user = {})
    {
        VirtualRun run = plain_run(units, arguments);
        run.wrapper = wrapper;
        run.user = user;
        before = std::chrono::system_clock::now();
        VirtualOutcome result = run_virtual(dir, run);
        after = std::chrono::system_clock::now();
        EXPECT_FALSE(result.hung);
        return result;
    }

    std::string report() const { return (dir / "report.jsonl").string(); }

    std::chrono::system_clock::time_point before;
    std::chrono::system_clock::time_point after;
};

// A unit's run and the record it must leave.
struct RecordCase {
    const char* name;
    std::vector<std::string> units;
    std::vector<std::string> words;  // after --report FILE; IMAGE is replaced by the image's path
    std::size_t image_size;          // 0: no image file
    int status;
    std::optional<std::string> location;  // nullopt: null, no unit chosen
    std::optional<std::string> serial;
    std::string result;
    std::string message;  // the run's last line, "" when done
    int pages;
    std::optional<std::size_t> flashed{};  // the bytes the digest covers, when not the whole image
};

void PrintTo(const RecordCase& c, std::ostream* out)
{
    *out << c.name;
}

class EachEnding : public Report, public testing::WithParamInterface<RecordCase> { };

TEST_P(EachEnding, LeavesOneRecordThatSaysSo)
{
    const RecordCase& c = GetParam();
    const std::string image = c.image_size ? write_image(patterned_image(c.image_size)) : std::string();
    std::vector<std::string> arguments{"--report", report()};
    for (const std::string& word : c.words)
        arguments.push_back(word == "IMAGE" ? image : word);
    const VirtualOutcome result = run(c.units, arguments);

    EXPECT_EQ(result.status, c.status);
    const std::vector<Json> records = records_in(report());
    ASSERT_EQ(records.size(), 1u) << result.err;
    const Json& record = records[0];
    expect_common_fields(record, before, after);
    const auto text_or_null = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
    EXPECT_EQ(record["location"], text_or_null(c.location));
    EXPECT_EQ(record["serial"], text_or_null(c.serial));
    const bool erase = c.words[0] == "erase";
    EXPECT_EQ(record["action"], erase ? "erase" : "flash");
    EXPECT_EQ(record["erase_all"], std::find(c.words.begin(), c.words.end(), "all") != c.words.end());
    if (erase) {
        EXPECT_TRUE(record["image"].is_null());
        EXPECT_TRUE(record["image_bytes"].is_null());
        EXPECT_TRUE(record["image_sha256"].is_null());
    } else {
        EXPECT_EQ(record["image"], image);
        EXPECT_EQ(record["image_bytes"], c.image_size);
        EXPECT_EQ(record["image_sha256"], sha256sum(image, c.flashed));
    }
    EXPECT_EQ(record["result"], c.result);
    EXPECT_EQ(record["message"], c.message);
    if (c.result != "done") {
        EXPECT_EQ(last_line(result.err), c.message);
    }
    EXPECT_EQ(record["pages"], c.pages);
}

const std::string two_units = "more than one unit attached; choose one with --port or a serial (see --list)";

INSTANTIATE_TEST_SUITE_P(
    Cases, EachEnding,
    testing::Values(
        RecordCase{"Done", {"serial=A1"}, {"IMAGE"}, 11 + 3 * 2048 + 16, 0, "1", "A1", "done", "", 3},
        RecordCase{"DoneWithoutATrailer", {"serial=A1"}, {"IMAGE", "all"}, 11 + 2 * 2048, 0, "1", "A1", "done", "", 2},
        // The 5 bytes after the last page are not flashed, nor in the digest.
        RecordCase{"RaggedEndLeftOut", {"serial=A1"}, {"IMAGE"}, 11 + 2048 + 5, 0, "1", "A1", "done", "", 1, 11 + 2048},
        RecordCase{"EraseOnly", {"serial=A1"}, {"erase"}, 0, 0, "1", "A1", "done", "", 0},
        RecordCase{"EraseAll", {"location=1-2,serial=E"}, {"erase", "all", "E"}, 0, 0, "1-2", "E", "done", "", 0},
        RecordCase{"EraseError",
                   {"serial=A1,fault=0:short:5"},
                   {"IMAGE"},
                   11 + 3 * 2048 + 16,
                   1,
                   "1",
                   "A1",
                   "failed",
                   "erase error",
                   0},
        // Transfer 3 + 2 * 33 + 5 is a chunk of page 2: pages 0 and 1 were sent.
        RecordCase{"ErrorDuringFlashingAtPage2",
                   {"serial=A1,fault=74:stall"},
                   {"IMAGE"},
                   11 + 3 * 2048 + 16,
                   1,
                   "1",
                   "A1",
                   "failed",
                   "error during flashing",
                   2},
        RecordCase{"NoUnitGivesUp",
                   {"ids=1d50:6018"},
                   {"IMAGE"},
                   11 + 3 * 2048 + 16,
                   1,
                   std::nullopt,
                   std::nullopt,
                   "failed",
                   "cannot open usb connection, giving up",
                   0},
        // A hint after the give-up line is the run's last line.
        RecordCase{"SerialNoUnitHasGivesUp",
                   {"serial=A1"},
                   {"IMAGE", "B2"},
                   11 + 3 * 2048 + 16,
                   1,
                   std::nullopt,
                   std::nullopt,
                   "failed",
                   "no unit with serial B2; --list shows the attached units",
                   0},
        // A unit asked for by its place is not chosen until it is found.
        RecordCase{"PortFindsNoUnit",
                   {"serial=A1"},
                   {"--port", "9-9", "IMAGE"},
                   11 + 3 * 2048 + 16,
                   1,
                   std::nullopt,
                   std::nullopt,
                   "failed",
                   "no unit at 9-9; --list shows the attached units",
                   0},
        RecordCase{"StrictRefusesTwoUnits",
                   {"serial=A1", "serial=B2"},
                   {"--strict", "IMAGE"},
                   11 + 3 * 2048 + 16,
                   1,
                   std::nullopt,
                   std::nullopt,
                   "failed",
                   two_units,
                   0},
        // The signal comes during page 1's header: page 0 is all the unit holds.
        RecordCase{"InterruptedAfterAPage",
                   {"serial=A1,fault=36:signal:INT"},
                   {"IMAGE"},
                   11 + 3 * 2048 + 16,
                   128 + 2,
                   "1",
                   "A1",
                   "interrupted",
                   "interrupted after page 0; the unit holds part of the image, flash it again",
                   1},
        // The signal comes as the unit is opened: the unit is chosen, nothing is sent.
        RecordCase{"InterruptedAsTheUnitOpens",
                   {"serial=A1,open-signal=TERM"},
                   {"erase"},
                   0,
                   128 + 15,
                   "1",
                   "A1",
                   "interrupted",
                   "interrupted while searching; the unit was not touched",
                   0}),
    [](const testing::TestParamInfo<RecordCase>& param) { return std::string(param.param.name); });

// The image from a pipe: its size and digest are known only once it is read,
// and they are the same.
TEST_F(Report, ImageFromAPipe)
{
    const Bytes image = reference_image();
    const std::string path = write_image(image);
    const VirtualOutcome result = run({"serial=A1"}, {"--report", report(), "/dev/stdin"},
                                      {"/bin/sh", "-c", "cat '" + path + "' | \"$0\" \"$@\""});

    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<Json> records = records_in(report());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["image"], "/dev/stdin");
    EXPECT_EQ(records[0]["image_bytes"], image.size());
    EXPECT_EQ(records[0]["image_sha256"], sha256sum(path));
    EXPECT_EQ(records[0]["result"], "done");
}

// A run stopped part-way names the whole image all the same: it reads on.
TEST_F(Report, AFailedRunNamesTheWholeImage)
{
    const std::string path = write_image(patterned_image(11 + 40 * 2048 + 16));
    const VirtualOutcome result = run({"serial=A1,fault=40+:gone"}, {"--report", report(), path});

    EXPECT_EQ(result.status, 1);
    const std::vector<Json> records = records_in(report());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["pages"], 1);
    EXPECT_EQ(records[0]["image_bytes"], 11 + 40 * 2048 + 16);
    EXPECT_EQ(records[0]["image_sha256"], sha256sum(path));
}

// The lines and transfers of a run are the same with the option as without.
TEST_F(Report, ChangesNothingElseOfTheRun)
{
    const Bytes image = reference_image();
    const std::string path = write_image(image);
    const VirtualOutcome without = run({"serial=A1"}, {path, "A1"});
    const VirtualOutcome with = run({"serial=A1"}, {"--report", report(), path, "A1"});

    EXPECT_EQ(with.status, without.status);
    EXPECT_EQ(with.out, without.out);
    EXPECT_EQ(with.err, without.err);
    EXPECT_EQ(bulk_events(with.events[0]), bulk_events(without.events[0]));
    EXPECT_EQ(bulk_events(with.events[0]),
              bulk_record(expected_run({path, "A1"}, &image, flasher::libusb_build_values).log));
    EXPECT_EQ(records_in(report()).size(), 1u);
}

TEST_F(Report, EveryUnitOfEachHasOneRecordAndNoMore)
{
    const Bytes image = reference_image();
    const std::string path = write_image(image);
    // The third gets no run: the station writes its record.
    const VirtualOutcome result =
        run({"serial=A1", "serial=B2", "serial=C3,open=no", "serial=D4"}, {"--report", report(), "--each", path});

    EXPECT_EQ(result.status, 1);
    std::vector<Json> records = records_in(report());
    ASSERT_EQ(records.size(), 4u) << result.err;
    std::sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
        return a["location"].get<std::string>() < b["location"].get<std::string>();
    });
    const std::vector<std::string> serials{"D4", "", "B2", "A1"};
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Json& record = records[i];
        expect_common_fields(record, before, after);
        EXPECT_EQ(record["location"], std::to_string(i + 1));
        EXPECT_EQ(record["serial"], serials[i]);
        EXPECT_EQ(record["image"], path);
        EXPECT_EQ(record["image_bytes"], image.size());
        EXPECT_EQ(record["image_sha256"], sha256sum(path));
        if (i == 1) {
            EXPECT_EQ(record["result"], "failed");
            EXPECT_EQ(record["message"], "error LIBUSB_ERROR_IO");
            EXPECT_EQ(record["pages"], 0);
        } else {
            EXPECT_EQ(record["result"], "done");
            EXPECT_EQ(record["message"], "");
            EXPECT_EQ(record["pages"], 3);
            // From the unit's start: its run took the erase's pause of 2 s at least.
            EXPECT_GE(record["seconds"], 2.0);
        }
    }
    EXPECT_EQ(last_line(result.err), "1 D4: done");
}

// --watch: one record for each unit as its run ends, written by the station
// before the unit's result line, naming the image as given, not the station's copy.
TEST_F(Report, EveryUnitOfWatchHasOneRecordAndNoMore)
{
    const Bytes image = reference_image();
    const std::string path = write_image(image);
    const VirtualOutcome result = run({"serial=A1,attach=0.5", "serial=B2,attach=2", "serial=C3,attach=3.5"},
                                      {"--report", report(), "--watch", "--count", "3", path});

    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<Json> records = records_in(report());
    ASSERT_EQ(records.size(), 3u) << result.err;
    std::sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
        return a["serial"].get<std::string>() < b["serial"].get<std::string>();
    });
    const std::vector<std::string> serials{"A1", "B2", "C3"};
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Json& record = records[i];
        expect_common_fields(record, before, after);
        EXPECT_EQ(record["serial"], serials[i]);
        EXPECT_EQ(record["image"], path);
        EXPECT_EQ(record["image_bytes"], image.size());
        EXPECT_EQ(record["image_sha256"], sha256sum(path));
        EXPECT_EQ(record["result"], "done");
        EXPECT_EQ(record["message"], "");
        EXPECT_EQ(record["pages"], 3);
        // From the unit's start: its run took the erase's pause of 2 s at least.
        EXPECT_GE(record["seconds"], 2.0);
    }
}

// A Ctrl-C once the search has found the units (here as a unit is opened to
// read its serial) starts no child: the station writes each unit's record
// itself, and says it was interrupted, the unit untouched.
TEST_F(Report, EachInterruptedBeforeItsChildrenRecordsEveryUnitAsInterrupted)
{
    const std::string path = write_image(reference_image());
    const VirtualOutcome result =
        run({"serial=A1,open-signal=INT", "serial=B2"}, {"--report", report(), "--each", path});

    EXPECT_EQ(result.status, 128 + 2) << result.err;
    std::vector<Json> records = records_in(report());
    ASSERT_EQ(records.size(), 2u) << result.err;
    std::sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
        return a["serial"].get<std::string>() < b["serial"].get<std::string>();
    });
    const std::vector<std::string> serials{"A1", "B2"};
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Json& record = records[i];
        expect_common_fields(record, before, after);
        EXPECT_EQ(record["serial"], serials[i]);
        EXPECT_EQ(record["result"], "interrupted") << serials[i];
        EXPECT_EQ(record["message"], "interrupted while searching; the unit was not touched") << serials[i];
        EXPECT_EQ(record["pages"], 0);
    }
}

TEST_F(Report, EachThatFindsNoUnitLeavesOneRecord)
{
    const VirtualOutcome result = run({"ids=1d50:6018"}, {"--report", report(), "--each", "erase"});

    EXPECT_EQ(result.status, 1);
    const std::vector<Json> records = records_in(report());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0]["location"].is_null());
    EXPECT_EQ(records[0]["result"], "failed");
    EXPECT_EQ(records[0]["message"], "cannot open usb connection, giving up");
}

// Ctrl-C while --each still searches: the station's one record says so.
TEST_F(Report, EachInterruptedWhileSearchingLeavesOneRecord)
{
    const VirtualOutcome result = run({"ids=1d50:6018"}, {"--report", report(), "--each", "erase"},
                                      {SIGNAL_AFTER, "cannot open usb connection, trying again", "1", "INT", "group"});

    EXPECT_EQ(result.status, 128 + 2) << result.err;
    const std::vector<Json> records = records_in(report());
    ASSERT_EQ(records.size(), 1u) << result.err;
    expect_common_fields(records[0], before, after);
    EXPECT_TRUE(records[0]["location"].is_null());
    EXPECT_EQ(records[0]["action"], "erase");
    EXPECT_EQ(records[0]["result"], "interrupted");
    EXPECT_EQ(records[0]["message"], "interrupted while searching; the unit was not touched");
    EXPECT_EQ(records[0]["pages"], 0);
    EXPECT_EQ(last_line(result.err), "interrupted while searching; the unit was not touched");
}

// An erase-only station hands its children the word erase, not an image:
// their records say so, and --strict, which checks images, lets them run.
TEST_F(Report, EraseOnlyStationsChildrenErase)
{
    const VirtualOutcome result =
        run({"serial=A1", "serial=B2"}, {"--report", report(), "--strict", "--each", "erase", "all"});

    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<Json> records = records_in(report());
    ASSERT_EQ(records.size(), 2u) << result.err;
    for (const Json& record : records) {
        EXPECT_EQ(record["action"], "erase") << record.dump();
        EXPECT_EQ(record["erase_all"], true);
        EXPECT_TRUE(record["image"].is_null()) << record.dump();
        EXPECT_EQ(record["result"], "done") << record.dump();
    }
    const RunTrace erase = expected_run({"erase", "all"}, nullptr, flasher::libusb_build_values);
    EXPECT_EQ(bulk_events(result.events[0]), bulk_record(erase.log));
    EXPECT_EQ(bulk_events(result.events[1]), bulk_record(erase.log));
}

// A station's run given a place where it finds no unit (the unit went between
// the station's listing and the run's search): its record names the place it
// was sent to, as the station's own record of it would. The station's hand-over
// is given as a station gives it, in the environment.
TEST_F(Report, AStationsRunThatFindsNoUnitNamesItsPort)
{
    const std::string image = write_image(reference_image());
    setenv(station::station_child_variable, "1", 1);
    setenv(station::station_report_variable, report().c_str(), 1);
    setenv(station::station_image_variable, "as-given.bin", 1);
    const VirtualOutcome result = run({"serial=A1"}, {"--port", "9-9", image});
    unsetenv(station::station_child_variable);
    unsetenv(station::station_report_variable);
    unsetenv(station::station_image_variable);

    EXPECT_EQ(result.status, 1);
    // Its word to the station comes as its record is on disk, before its last line.
    const std::vector<std::string> lines = lines_of(result.err);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{std::string(station::record_written_line),
                                        "no unit at 9-9; --list shows the attached units"}));
    const std::vector<Json> records = records_in(report());
    ASSERT_EQ(records.size(), 1u) << result.err;
    EXPECT_EQ(records[0]["location"], "9-9");
    EXPECT_EQ(records[0]["image"], "as-given.bin");
    EXPECT_EQ(records[0]["result"], "failed");
    EXPECT_EQ(records[0]["message"], "no unit at 9-9; --list shows the attached units");
}

// A record whose flush to disk fails is not on disk for sure: it counts as not
// written, though its line may be in the file.
TEST_F(Report, AFlushThatFailsIsAFailedWrite)
{
    VirtualRun flushing = plain_run({"serial=A1"}, {"--report", report(), "erase"});
    flushing.preload = {FSYNC_FAILS};
    const VirtualOutcome result = run_virtual(dir, flushing);

    EXPECT_FALSE(result.hung);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "continuing with flashing\nerased\ncannot write report " + report() + "\n");
}

// A full disk: the unit is done and its line says so, but the status is 1.
TEST_F(Report, AWriteThatFailsIsSaidAndTheStatusIsOne)
{
    const VirtualOutcome single = run({"serial=A1"}, {"--report", "/dev/full", "erase"});
    EXPECT_EQ(single.status, 1);
    EXPECT_EQ(single.err, "continuing with flashing\nerased\ncannot write report /dev/full\n");

    const VirtualOutcome each = run({"serial=A1", "serial=B2"}, {"--report", "/dev/full", "--each", "erase"});
    EXPECT_EQ(each.status, 1);
    // The station writes each unit's record, just before its result line.
    const std::vector<std::string> lines = lines_of(each.err);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"cannot write report /dev/full", "2 A1: done", "cannot write report /dev/full",
                                        "1 B2: done"}));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "cannot write report /dev/full"), 2);

    // --watch the same, up to its totals, and the status says a record is missing.
    const VirtualOutcome watch = run({"serial=A1"}, {"--report", "/dev/full", "--watch", "--count", "1", "erase"});
    EXPECT_EQ(watch.status, 1);
    const std::vector<std::string> watched = lines_of(watch.err);
    ASSERT_GE(watched.size(), 3u);
    EXPECT_EQ(
        std::vector<std::string>(watched.end() - 3, watched.end()),
        (std::vector<std::string>{"cannot write report /dev/full", "1 A1: done", "1 done, 0 failed, 0 interrupted"}));
}

// A command line refused before any search, or a report that cannot be
// opened: nothing is sent, no unit is even opened, and no record is written.
struct NoRecordCase {
    const char* name;
    std::vector<std::string> arguments;  // REPORT and IMAGE are replaced by paths in the case's folder
    std::string err;                     // the same
    bool report_made;                    // whether the report exists afterwards, empty
};

void PrintTo(const NoRecordCase& c, std::ostream* out)
{
    *out << c.name;
}

class NoRecord : public Report, public testing::WithParamInterface<NoRecordCase> { };

std::string with_paths(std::string text, const std::string& report, const std::string& image, const std::string& folder)
{
    for (const auto& [word, path] : {std::pair{std::string("REPORT"), report}, std::pair{std::string("IMAGE"), image},
                                     std::pair{std::string("FOLDER"), folder}})
        for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + path.size()))
            text.replace(at, word.size(), path);
    return text;
}

TEST_P(NoRecord, NoUnitIsTouched)
{
    const NoRecordCase& c = GetParam();
    const std::string image = write_image(patterned_image(11 + 2048 + 5));
    std::vector<std::string> arguments;
    for (const std::string& word : c.arguments)
        arguments.push_back(with_paths(word, report(), image, dir.string()));
    const VirtualOutcome result = run({"serial=A1"}, arguments);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, with_paths(c.err, report(), image, dir.string()));
    EXPECT_EQ(result.events[0], std::vector<std::string>{});
    EXPECT_EQ(fs::exists(report()), c.report_made);
    if (c.report_made) {
        EXPECT_EQ(fs::file_size(report()), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoRecord,
    testing::Values(NoRecordCase{"UnknownOption",
                                 {"--report", "REPORT", "--bogus", "IMAGE"},
                                 "unknown option --bogus\n" + usage_after_options_text(FLASHER_LIBUSB),
                                 false},
                    NoRecordCase{"ReportWithoutAValue",
                                 {"--report"},
                                 "option --report needs a value\n" + usage_after_options_text(FLASHER_LIBUSB),
                                 false},
                    NoRecordCase{"ImageCannotBeOpened",
                                 {"--report", "REPORT", "IMAGE.missing"},
                                 "cannot open firmware IMAGE.missing\n",
                                 true},
                    NoRecordCase{"StrictRefusesTheImage",
                                 {"--strict", "--report", "REPORT", "IMAGE"},
                                 "firmware IMAGE is not whole pages: 5 bytes left over\n",
                                 true},
                    NoRecordCase{"StationRefusesTheImage",
                                 {"--report", "REPORT", "--each", "--strict", "IMAGE"},
                                 "firmware IMAGE is not whole pages: 5 bytes left over\n",
                                 true},
                    NoRecordCase{"FolderDoesNotExist",
                                 {"--report", "REPORT.d/report.jsonl", "IMAGE"},
                                 "cannot open report REPORT.d/report.jsonl\n",
                                 false},
                    NoRecordCase{"ReportIsAFolder",
                                 {"--report", "FOLDER", "--each", "erase"},
                                 "cannot open report FOLDER\n",
                                 false}),
    [](const testing::TestParamInfo<NoRecordCase>& param) { return std::string(param.param.name); });

// A folder the user may not write in: refused before the search. Root writes
// anywhere, so root runs it as the user nobody.
TEST_F(Report, AFolderThatCannotBeWrittenIsRefusedFirst)
{
    const std::string user = geteuid() == 0 ? "nobody" : "";
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    const fs::path folder = dir / "locked";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const std::string file = (folder / "report.jsonl").string();
    const VirtualOutcome result = run({"serial=A1"}, {"--report", file, "erase"}, {}, user);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "cannot open report " + file + "\n");
    EXPECT_EQ(result.events[0], std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(file));
    fs::permissions(folder, fs::perms::owner_all);
}

TEST_F(Report, IsCreatedReadableByAll)
{
    const mode_t mask = umask(022);
    umask(mask);
    const VirtualOutcome result = run({"serial=A1"}, {"--report", report(), "erase"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(fs::status(report()).permissions(), static_cast<fs::perms>(0644 & ~mask));
}

// A serial with quotes, backslashes, control bytes and bytes above 0x7F: the
// record holds it as --list shows it, in valid JSON.
TEST_F(Report, HostileSerialStaysValidJson)
{
    const std::string unit = "serial=q\"b\\\\s\\x01\\x1b[2J\\x7f\\xc3\\xa9\\xff";
    const VirtualOutcome list = run({unit}, {"--list"});
    ASSERT_EQ(list.status, 0);
    const std::vector<std::string> fields = [&] {
        std::vector<std::string> split;
        std::string line = last_line(list.out);
        for (std::size_t tab; (tab = line.find('\t')) != std::string::npos; line.erase(0, tab + 1))
            split.push_back(line.substr(0, tab));
        split.push_back(line);
        return split;
    }();
    ASSERT_EQ(fields.size(), 4u) << list.out;

    const VirtualOutcome result = run({unit}, {"--report", report(), "erase"});
    EXPECT_EQ(result.status, 0);
    const std::vector<Json> records = records_in(report());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["serial"], fields[2]);
    EXPECT_NE(fields[2].find("q\"b\\s\\x01\\x1b[2J"), std::string::npos) << fields[2];
}

}  // namespace
