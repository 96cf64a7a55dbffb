// How a station ends, through the real flasher-libusb on virtual units. Killed
// part-way (SIGKILL, as the OOM killer or a crash would end it), its children
// still flash their units to the end, or stop at their own fault, and each
// unit gets exactly one record; ended any other way, it leaves no copy of the
// image in the temporary folder.
#include "tests/support/fresh_dir.h"
#include "tests/support/image.h"
#include "tests/support/lines.h"
#include "tests/support/oracle.h"
#include "tests/support/virtual_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// 20 pages and a trailer: long enough that a station killed at its second page line leaves its units part-way.
constexpr std::size_t long_image_size = 11 + 20 * 2048 + 16;

// The write that opens page 15: the erase and its two zero bytes, then 33 writes a page.
constexpr int page_15_header = 3 + 15 * 33;

// sha256sum's digest of patterned_image(long_image_size), worked out apart from any code of ours.
const std::string long_image_sha256 = "d0b449960db0a3eaa3f65e8d4ae1f92dff8b248167768c9f2aaa8b2549ca9503";

std::vector<std::string> with_paths(std::vector<std::string> words, const std::string& image, const fs::path& dir)
{
    for (std::string& word : words) {
        if (word == "IMAGE")
            word = image;
        else if (word == "REPORT")
            word = (dir / "report.jsonl").string();
    }
    return words;
}

class StationEnd : public InFreshDir {
protected:
    // The station's private copy goes in `temporary`, a folder of the test's
    // own, or in `place` when given.
    VirtualOutcome run(const VirtualRun& run, const fs::path& place = {})
    {
        fs::create_directory(temporary());
        setenv("TMPDIR", place.empty() ? temporary().c_str() : place.c_str(), 1);
        // Only a guard against a hang: a long run under the sanitizers on a busy
        // machine takes well over a minute.
        VirtualOutcome result = run_virtual(dir, run, std::chrono::seconds(300));
        unsetenv("TMPDIR");
        EXPECT_FALSE(result.hung);
        return result;
    }

    fs::path temporary() const { return dir / "tmp"; }

    // What the station left in the temporary folder of its own.
    std::vector<std::string> left_behind() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temporary())) {
            if (entry.path().filename().string().starts_with("flasher-"))
                names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::vector<Json> records() const
    {
        std::vector<Json> parsed;
        for (const std::string& line : lines_in(dir / "report.jsonl")) {
            parsed.push_back(Json::parse(line, nullptr, false));
            EXPECT_TRUE(parsed.back().is_object()) << line;
        }
        std::sort(parsed.begin(), parsed.end(),
                  [](const Json& a, const Json& b) { return a.value("serial", "") < b.value("serial", ""); });
        return parsed;
    }
};

class StationKilled : public StationEnd, public testing::WithParamInterface<const char*> { };

// Three units, the second of which goes at page 15: the station is killed at
// the second page line any unit prints, and each child goes on as if it were
// still there.
TEST_P(StationKilled, EveryUnitRunsToItsOwnEndWithOneRecord)
{
    const Bytes image = patterned_image(long_image_size);
    const std::string path = write_image(image);
    VirtualRun killed =
        plain_run({"serial=A1", "serial=B2,fault=" + std::to_string(page_15_header) + "+:gone", "serial=C3"},
                  with_paths({"--report", "REPORT", GetParam(), "IMAGE"}, path, dir));
    killed.wrapper = {SIGNAL_AFTER, "page:", "2", "KILL", "alone"};
    const VirtualOutcome result = run(killed);

    ASSERT_EQ(result.status, 128 + 9) << result.err;
    const RunTrace whole = expected_run({path}, &image, flasher::libusb_build_values);
    UsbScript gone;
    gone.gone_from = page_15_header;
    const RunTrace failed = expected_run({path}, &image, flasher::libusb_build_values, gone);
    std::vector<std::string> cut = bulk_record(failed.log);
    cut.back() = bulk_event(writes_of(failed.log).back(), 0, "gone");
    EXPECT_EQ(bulk_events(result.events[0]), bulk_record(whole.log));
    EXPECT_EQ(bulk_events(result.events[1]), cut);
    EXPECT_EQ(bulk_events(result.events[2]), bulk_record(whole.log));

    const std::vector<Json> kept = records();
    ASSERT_EQ(kept.size(), 3u) << result.err;
    const std::array<const char*, 3> serials{"A1", "B2", "C3"};
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const Json& record = kept[i];
        EXPECT_EQ(record["serial"], serials[i]);
        EXPECT_EQ(record["location"], std::to_string(3 - i));
        EXPECT_EQ(record["image"], path);
        EXPECT_EQ(record["image_bytes"], image.size());
        EXPECT_EQ(record["image_sha256"], long_image_sha256);
        const bool fails = i == 1;
        EXPECT_EQ(record["result"], fails ? "failed" : "done") << serials[i];
        EXPECT_EQ(record["message"], fails ? "error during flashing" : "") << serials[i];
        EXPECT_EQ(record["pages"], fails ? 15 : 20) << serials[i];
    }
#if FLASHER_LINUX_EXTRAS
    // Where the copy lives only as long as some process holds it open, a dead station leaves none.
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
#endif
}

INSTANTIATE_TEST_SUITE_P(Stations, StationKilled, testing::Values("--each", "--watch"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param + 2) == "each" ? std::string("Each") : std::string("Watch");
                         });

// A way for a station to end other than SIGKILL.
struct EndCase {
    const char* name;
    std::vector<std::string> units;
    std::vector<std::string> arguments;  // IMAGE and REPORT mean files in the case's folder
    std::vector<std::string> wrapper;
    bool spawn_fails = false;  // every child's start fails
    bool no_folder = false;    // the temporary folder's place holds a file
    int status;
    std::size_t image_size = 0;  // 0: the reference image
    bool copy_cut = false;       // the copy cannot be written whole: said, and no unit is flashed
};

// The station under a limit on the size of the files it writes, as on a disk
// that fills: its writes past `bytes` fail (EFBIG, the signal ignored). Its
// standard error is a file too: the limit leaves space for its lines.
std::vector<std::string> files_up_to(std::size_t bytes)
{
    return {"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(bytes) + " -- \"$0\" \"$@\""};
}

void PrintTo(const EndCase& c, std::ostream* out)
{
    *out << c.name;
}

class EndedShortOfKill : public StationEnd, public testing::WithParamInterface<EndCase> { };

TEST_P(EndedShortOfKill, LeavesNoCopyOfTheImage)
{
    const EndCase& c = GetParam();
    const std::string path = write_image(c.image_size ? patterned_image(c.image_size) : reference_image());
    VirtualRun ending = plain_run(c.units, with_paths(c.arguments, path, dir));
    ending.wrapper = c.wrapper;
    if (c.spawn_fails)
        ending.preload = {SPAWN_FAILS};
    fs::path place;
    if (c.no_folder) {
        fs::create_directory(temporary());
        place = temporary() / "flasher-not-a-folder";
        write_file(place, Bytes{});
    }
    const VirtualOutcome result = run(ending, place);

    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.copy_cut) {
        EXPECT_TRUE(result.err.starts_with("cannot write the image's copy ")) << result.err;
        for (const std::vector<std::string>& events : result.events)
            EXPECT_EQ(bulk_events(events), std::vector<std::string>{});
    }
    std::vector<std::string> expected;
    if (c.no_folder)
        expected.push_back("flasher-not-a-folder");
    EXPECT_EQ(left_behind(), expected);
}

const std::vector<std::string> ctrl_c_at_erased{SIGNAL_AFTER, "erased", "1", "INT", "group"};

INSTANTIATE_TEST_SUITE_P(
    Cases, EndedShortOfKill,
    testing::Values(
        EndCase{"EachTotals", {"serial=A1", "serial=B2"}, {"--each", "IMAGE"}, {}, false, false, 0},
        // Failures before the first unit's run (none is ready) and after it (a unit's fault).
        EndCase{"EachNoUnitReady", {"serial=A1,open=no"}, {"--each", "IMAGE"}, {}, false, false, 1},
        EndCase{"EachAUnitFails", {"serial=A1", "serial=B2,fault=40+:gone"}, {"--each", "IMAGE"}, {}, false, false, 1},
        EndCase{"EachInterrupted", {"serial=A1"}, {"--each", "IMAGE"}, ctrl_c_at_erased, false, false, 128 + 2},
        EndCase{"EachChildCannotStart", {"serial=A1"}, {"--each", "IMAGE"}, {}, true, false, 1},
        EndCase{"WatchCount", {"serial=A1"}, {"--watch", "--count", "1", "IMAGE"}, {}, false, false, 0},
        EndCase{"WatchInterrupted", {"serial=A1"}, {"--watch", "IMAGE"}, ctrl_c_at_erased, false, false, 128 + 2},
        EndCase{"WatchNoFolderForTheCopy", {"serial=A1"}, {"--watch", "IMAGE"}, {}, false, true, 1},
        EndCase{"WatchReportNotWritten",
                {"serial=A1"},
                {"--report", "/dev/full", "--watch", "--count", "1", "IMAGE"},
                {},
                false,
                false,
                1},
        EndCase{"WatchChildCannotStart",
                {"serial=A1"},
                {"--watch", "IMAGE"},
                {SIGNAL_AFTER, "failed: cannot start", "1", "INT", "alone"},
                true,
                false,
                128 + 2},
        // One page, held whole in the stream's buffer: the copy fails only as it is closed, its first 1000 bytes
        // written.
        EndCase{"EachCopyNotWrittenAtItsClose",
                {"serial=A1"},
                {"--each", "IMAGE"},
                files_up_to(1000),
                false,
                false,
                1,
                11 + 2048 + 16,
                true},
        // Two pages and a part of the third reach the file, enough to flash two if it were given.
        EndCase{"WatchCopyWrittenShort",
                {"serial=A1"},
                {"--watch", "IMAGE"},
                files_up_to(11 + 2 * 2048 + 100),
                false,
                false,
                1,
                long_image_size,
                true}),
    [](const testing::TestParamInfo<EndCase>& param) { return std::string(param.param.name); });

}  // namespace
