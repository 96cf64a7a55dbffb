// A station's lines where standard error is the journal: systemd names that
// stream in JOURNAL_STREAM, and only there does a unit's failed result line
// carry the warning's "<4>" and a station's own failure the error's "<3>".
// Without systemd here, the stream is a file the test gives as standard error.
#include "platform/journal.h"
#include "tests/support/fresh_dir.h"
#include "tests/support/image.h"
#include "tests/support/lines.h"
#include "tests/support/virtual_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// "DEVICE:INODE" of the file, as systemd writes it.
std::string stream_name(const fs::path& file)
{
    struct stat status { };
    if (stat(file.c_str(), &status) != 0)
        return {};
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// Which file JOURNAL_STREAM names, relative to the one standard error goes to.
enum class Stream { unset, same, other, same_with_junk, not_a_pair };

void set_journal_stream(Stream stream, const fs::path& error_file, const fs::path& other_file)
{
    switch (stream) {
    case Stream::unset:
        unsetenv("JOURNAL_STREAM");
        return;
    case Stream::same:
        setenv("JOURNAL_STREAM", stream_name(error_file).c_str(), 1);
        return;
    case Stream::other:
        setenv("JOURNAL_STREAM", stream_name(other_file).c_str(), 1);
        return;
    case Stream::same_with_junk:
        setenv("JOURNAL_STREAM", (stream_name(error_file) + "x").c_str(), 1);
        return;
    case Stream::not_a_pair:
        setenv("JOURNAL_STREAM", stream_name(error_file).substr(stream_name(error_file).find(':') + 1).c_str(), 1);
        return;
    }
}

class Journal : public InFreshDir {
protected:
    void TearDown() override
    {
        unsetenv("JOURNAL_STREAM");
        InFreshDir::TearDown();
    }
};

struct StreamCase {
    const char* name;
    Stream stream;
    bool journal;
};

void PrintTo(const StreamCase& c, std::ostream* out)
{
    *out << c.name;
}

class JournalStream : public Journal, public testing::WithParamInterface<StreamCase> { };

TEST_P(JournalStream, IsTheJournalOnlyWhenItNamesStandardError)
{
    const StreamCase& c = GetParam();
    const fs::path error_file = dir / "stderr";
    const fs::path other_file = dir / "other";
    write_file(other_file, Bytes{});
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int file = open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, STDERR_FILENO);
    close(file);
    set_journal_stream(c.stream, error_file, other_file);
    const bool journal = platform::error_stream_is_journal();
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(journal, c.journal);
}

INSTANTIATE_TEST_SUITE_P(Cases, JournalStream,
                         testing::Values(StreamCase{"Unset", Stream::unset, false},
                                         StreamCase{"StandardError", Stream::same, true},
                                         StreamCase{"AnotherFile", Stream::other, false},
                                         StreamCase{"TrailingBytes", Stream::same_with_junk, false},
                                         StreamCase{"NoDevice", Stream::not_a_pair, false}),
                         [](const testing::TestParamInfo<StreamCase>& param) { return std::string(param.param.name); });

// A run through virtual-usb with standard error a file of the test's, and
// which of its lines came ranked.
struct RankCase {
    const char* name;
    Stream stream;
    std::vector<std::string> units;
    std::vector<std::string> arguments;  // IMAGE, MISSING and LARGE mean files in the case's folder
    std::vector<std::string> ranked;     // the lines that start with a rank, in order; MISSING as above
};

void PrintTo(const RankCase& c, std::ostream* out)
{
    *out << c.name;
}

class StationRanks : public Journal, public testing::WithParamInterface<RankCase> { };

TEST_P(StationRanks, OnlyFailuresAndOnlyInTheJournal)
{
    const RankCase& c = GetParam();
    const std::string image = write_image(reference_image());
    const std::string missing = (dir / "missing.bin").string();
    // One byte more than the device holds.
    const std::string large = write_image(patterned_image(11 + 512 * 2048 + 1), "large.bin");
    const auto with_paths = [&](std::vector<std::string> words) {
        for (std::string& word : words) {
            for (const auto& [name, path] :
                 {std::pair{std::string("IMAGE"), image}, std::pair{std::string("MISSING"), missing},
                  std::pair{std::string("LARGE"), large}}) {
                if (const std::size_t at = word.find(name); at != std::string::npos)
                    word.replace(at, name.size(), path);
            }
        }
        return words;
    };
    // run_virtual sends the program's standard error to this file, truncated in place: the same file all along.
    const fs::path error_file = dir / "stderr";
    write_file(error_file, Bytes{});
    write_file(dir / "other", Bytes{});
    set_journal_stream(c.stream, error_file, dir / "other");
    const VirtualOutcome result = run_virtual(dir, plain_run(c.units, with_paths(c.arguments)));
    EXPECT_FALSE(result.hung);

    std::vector<std::string> ranked;
    for (const std::string& line : lines_of(result.err)) {
        if (line.starts_with("<"))
            ranked.push_back(line);
    }
    EXPECT_EQ(ranked, with_paths(c.ranked)) << result.err;
}

const std::vector<std::string> one_fails{"serial=A1", "serial=B2,fault=40+:gone"};

INSTANTIATE_TEST_SUITE_P(
    Cases, StationRanks,
    testing::Values(
        RankCase{
            "EachUnitFails", Stream::same, one_fails, {"--each", "IMAGE"}, {"<4>1 B2: failed: error during flashing"}},
        RankCase{"WatchUnitFails",
                 Stream::same,
                 one_fails,
                 {"--watch", "--count", "1", "IMAGE"},
                 {"<4>1 B2: failed: error during flashing"}},
        RankCase{"AnotherStream", Stream::other, one_fails, {"--each", "IMAGE"}, {}},
        RankCase{"NoJournal", Stream::unset, one_fails, {"--each", "IMAGE"}, {}},
        RankCase{"ReportNotWritten",
                 Stream::same,
                 {"serial=A1"},
                 {"--report", "/dev/full", "--watch", "--count", "1", "IMAGE"},
                 {"<3>cannot write report /dev/full"}},
        RankCase{
            "ImageMissing", Stream::same, {"serial=A1"}, {"--each", "MISSING"}, {"<3>cannot open firmware MISSING"}},
        // No unit to give a run: the station's own failure, its retry lines unranked.
        RankCase{"EachGivesUp",
                 Stream::same,
                 {"ids=1d50:6018"},
                 {"--each", "IMAGE"},
                 {"<3>cannot open usb connection, giving up"}},
        // The image's faults at the rank of every other refusal of the image.
        RankCase{"ImageTooLarge", Stream::same, {"serial=A1"}, {"--each", "LARGE"}, {"<3>firmware too large LARGE"}},
        RankCase{"ReportCannotBeOpened",
                 Stream::same,
                 {"serial=A1"},
                 {"--report", "MISSING/report", "--each", "IMAGE"},
                 {"<3>cannot open report MISSING/report"}},
        // A run of one unit, not a station's: its lines as they always were.
        RankCase{"SingleRunFails", Stream::same, {"serial=B2,fault=40+:gone"}, {"IMAGE"}, {}},
        RankCase{"SingleRunImageTooLarge", Stream::same, {"serial=A1"}, {"LARGE"}, {}}),
    [](const testing::TestParamInfo<RankCase>& param) { return std::string(param.param.name); });

}  // namespace
