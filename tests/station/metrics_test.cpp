// The metrics file's text on its own (the series, the escaping of label
// values, the histogram's buckets), and its whole replacement: a reader sees
// the old file or the new one, and a file that cannot be written is said once
// for each reason in a row.
#include "station/metrics.h"
#include "station/metrics_file.h"
#include "tests/support/capture.h"
#include "tests/support/fresh_dir.h"
#include "tests/support/lines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The lines of a text that hold `name`'s samples, HELP and TYPE lines left out.
std::vector<std::string> samples_of(const std::string& text, const std::string& name)
{
    std::vector<std::string> found;
    for (const std::string& line : lines_of(text)) {
        if (line.starts_with(name + "{") || line.starts_with(name + " "))
            found.push_back(line);
    }
    return found;
}

TEST(MetricsText, AStationJustStartedHasEverySeriesAtZero)
{
    station::StationFigures figures;
    figures.start_time = 1798765432.25;
    figures.flashing = true;
    figures.image = "firmware.bin";
    figures.sha256 = "ab01";
    EXPECT_EQ(station::metrics_text(figures),
              "# HELP flasher_station_start_time_seconds When the station started, in seconds since the Unix epoch.\n"
              "# TYPE flasher_station_start_time_seconds gauge\n"
              "flasher_station_start_time_seconds 1798765432.25\n"
              "# HELP flasher_image_info The image the station flashes: its path as given, and its SHA-256.\n"
              "# TYPE flasher_image_info gauge\n"
              "flasher_image_info{image=\"firmware.bin\",sha256=\"ab01\"} 1\n"
              "# HELP flasher_units_total Units whose runs have ended, by how they ended.\n"
              "# TYPE flasher_units_total counter\n"
              "flasher_units_total{result=\"done\"} 0\n"
              "flasher_units_total{result=\"failed\"} 0\n"
              "flasher_units_total{result=\"interrupted\"} 0\n"
              "# HELP flasher_units_running Units being flashed or erased now.\n"
              "# TYPE flasher_units_running gauge\n"
              "flasher_units_running 0\n"
              "# HELP flasher_units_waiting Units attached that the station has not taken: not ready.\n"
              "# TYPE flasher_units_waiting gauge\n"
              "flasher_units_waiting 0\n"
              "# HELP flasher_unit_duration_seconds How long each unit's run took, from its start to its end.\n"
              "# TYPE flasher_unit_duration_seconds histogram\n"
              "flasher_unit_duration_seconds_bucket{le=\"1\"} 0\n"
              "flasher_unit_duration_seconds_bucket{le=\"2.5\"} 0\n"
              "flasher_unit_duration_seconds_bucket{le=\"5\"} 0\n"
              "flasher_unit_duration_seconds_bucket{le=\"10\"} 0\n"
              "flasher_unit_duration_seconds_bucket{le=\"15\"} 0\n"
              "flasher_unit_duration_seconds_bucket{le=\"18.5\"} 0\n"
              "flasher_unit_duration_seconds_bucket{le=\"19\"} 0\n"
              "flasher_unit_duration_seconds_bucket{le=\"20\"} 0\n"
              "flasher_unit_duration_seconds_bucket{le=\"22.5\"} 0\n"
              "flasher_unit_duration_seconds_bucket{le=\"25\"} 0\n"
              "flasher_unit_duration_seconds_bucket{le=\"30\"} 0\n"
              "flasher_unit_duration_seconds_bucket{le=\"60\"} 0\n"
              "flasher_unit_duration_seconds_bucket{le=\"120\"} 0\n"
              "flasher_unit_duration_seconds_bucket{le=\"+Inf\"} 0\n"
              "flasher_unit_duration_seconds_sum 0\n"
              "flasher_unit_duration_seconds_count 0\n");
}

TEST(MetricsText, AnEraseHasNoImage)
{
    station::StationFigures figures;
    figures.image = "ignored";
    EXPECT_TRUE(samples_of(station::metrics_text(figures), "flasher_image_info").empty());
}

// Label values as the format escapes them; bytes that are not UTF-8 become
// U+FFFD, each byte of a broken sequence on its own.
TEST(MetricsText, EscapesTheImagesPath)
{
    const struct {
        std::string path;
        std::string shown;
    } cases[] = {
        {"plain.bin", "plain.bin"},
        {R"(C:\fw\a.bin)", R"(C:\\fw\\a.bin)"},
        {"say \"hi\".bin", R"(say \"hi\".bin)"},
        {"two\nlines", R"(two\nlines)"},
        {"tab\there", "tab\there"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"bad\xFF", "bad\xEF\xBF\xBD"},
        {"over\xC0\xAF", "over\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate\xED\xA0\x80", "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"beyond\xF4\x90\x80\x80", "beyond\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\\\"\n", R"(\\\"\n)"},
    };
    for (const auto& c : cases) {
        station::StationFigures figures;
        figures.flashing = true;
        figures.image = c.path;
        figures.sha256 = "00";
        EXPECT_EQ(samples_of(station::metrics_text(figures), "flasher_image_info"),
                  std::vector<std::string>{"flasher_image_info{image=\"" + c.shown + "\",sha256=\"00\"} 1"})
            << c.path;
    }
}

// A duration on a bound counts in that bucket (le: less or equal); the
// buckets are cumulative, +Inf is the count.
TEST(MetricsText, CountsEachDurationInItsBucketAndAllAbove)
{
    station::StationFigures figures;
    for (const double seconds : {0.5, 2.512, 18.384, 18.5, 18.6, 500.0})
        station::add_duration(figures, seconds);
    const std::string text = station::metrics_text(figures);
    EXPECT_EQ(samples_of(text, "flasher_unit_duration_seconds_bucket"),
              (std::vector<std::string>{
                  "flasher_unit_duration_seconds_bucket{le=\"1\"} 1",
                  "flasher_unit_duration_seconds_bucket{le=\"2.5\"} 1",
                  "flasher_unit_duration_seconds_bucket{le=\"5\"} 2",
                  "flasher_unit_duration_seconds_bucket{le=\"10\"} 2",
                  "flasher_unit_duration_seconds_bucket{le=\"15\"} 2",
                  "flasher_unit_duration_seconds_bucket{le=\"18.5\"} 4",
                  "flasher_unit_duration_seconds_bucket{le=\"19\"} 5",
                  "flasher_unit_duration_seconds_bucket{le=\"20\"} 5",
                  "flasher_unit_duration_seconds_bucket{le=\"22.5\"} 5",
                  "flasher_unit_duration_seconds_bucket{le=\"25\"} 5",
                  "flasher_unit_duration_seconds_bucket{le=\"30\"} 5",
                  "flasher_unit_duration_seconds_bucket{le=\"60\"} 5",
                  "flasher_unit_duration_seconds_bucket{le=\"120\"} 5",
                  "flasher_unit_duration_seconds_bucket{le=\"+Inf\"} 6",
              }));
    EXPECT_EQ(samples_of(text, "flasher_unit_duration_seconds_count"),
              std::vector<std::string>{"flasher_unit_duration_seconds_count 6"});
    EXPECT_EQ(samples_of(text, "flasher_unit_duration_seconds_sum"),
              std::vector<std::string>{"flasher_unit_duration_seconds_sum 558.496"});
}

class MetricsFile : public InFreshDir {
protected:
    // The names in the folder.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }
};

TEST_F(MetricsFile, ReplacesTheOldFileWholeAndLeavesNothingElse)
{
    const fs::path path = dir / "flasher.prom";
    write_file(path, Bytes(100000, 'x'));
    // A service's umask, which would keep the exporter out.
    const mode_t umask_was = umask(077);
    EXPECT_EQ(station::replace_file(path.string(), "new\n"), "");
    umask(umask_was);
    EXPECT_EQ(text_in(path), "new\n");
    EXPECT_EQ(names(), std::vector<std::string>{"flasher.prom"});
    // Readable by the exporter's own user, whatever the umask.
    EXPECT_EQ(fs::status(path).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// A reader that opens the file again and again while it is replaced finds
// one whole text or the other, never a part or a mix.
TEST_F(MetricsFile, AReaderSeesTheOldTextOrTheNewNeverPart)
{
    const fs::path path = dir / "flasher.prom";
    const std::string small = "small\n";
    const std::string large = std::string(300000, 'L') + "\n";
    ASSERT_EQ(station::replace_file(path.string(), small), "");
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::string> seen_wrong;
    std::thread reader([&] {
        while (!stop) {
            const std::string text = text_in(path);
            if (text != small && text != large && seen_wrong.size() < 3)
                seen_wrong.push_back(text.substr(0, 40) + "... (" + std::to_string(text.size()) + " bytes)");
            ++reads;
        }
    });
    // Until the reader has read many times; each replacement swaps the texts.
    for (int i = 0; reads < 200 || i < 200; ++i)
        ASSERT_EQ(station::replace_file(path.string(), i % 2 ? small : large), "");
    stop = true;
    reader.join();
    EXPECT_EQ(seen_wrong, std::vector<std::string>{});
}

// A folder that is not there: the reason each time, and nothing left behind.
TEST_F(MetricsFile, SaysWhyItCannotBeWritten)
{
    EXPECT_EQ(station::replace_file((dir / "missing" / "flasher.prom").string(), "text\n"),
              "No such file or directory");
    EXPECT_EQ(names(), std::vector<std::string>{});
}

// Said once while it fails for the same reason; again after a write that
// succeeded. The units are counted all the same.
TEST_F(MetricsFile, IsSaidOnceForEachFailureInARow)
{
    const fs::path folder = dir / "metrics";
    const std::string path = (folder / "flasher.prom").string();
    const std::unique_ptr<station::StationOutput> no_output;
    station::StationMetrics metrics(no_output);
    const std::string line = "cannot write metrics " + path + ": No such file or directory\n";
    EXPECT_EQ(capture_stderr([&] {
                  metrics.start(path.c_str(), "fw.bin", "00");
                  metrics.units_started(2);
                  metrics.unit_ended(flasher::RunResult::done, 18.4);
              }),
              line);
    fs::create_directory(folder);
    EXPECT_EQ(capture_stderr([&] { metrics.unit_ended(flasher::RunResult::failed, 3.0); }), "");
    EXPECT_EQ(
        samples_of(text_in(path), "flasher_units_total"),
        (std::vector<std::string>{"flasher_units_total{result=\"done\"} 1", "flasher_units_total{result=\"failed\"} 1",
                                  "flasher_units_total{result=\"interrupted\"} 0"}));
    fs::remove_all(folder);
    EXPECT_EQ(capture_stderr([&] {
                  metrics.set_waiting(1);
                  metrics.end();
              }),
              line);
    EXPECT_EQ(metrics.figures().running, 0);
    EXPECT_EQ(metrics.figures().waiting, 0);
}

}  // namespace
