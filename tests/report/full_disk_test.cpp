// --report on a full file system, a small tmpfs of the test's own: no unit is
// erased while its record could not be kept. A single run says so before its
// search, --each gives each unit that reason as its result, and --watch has a
// unit wait, said at the journal's error rank, until room is made, then takes
// it without a restart. Each started unit's record has its room.
#include "flasher/build_values.h"
#include "flasher/report.h"
#include "tests/support/fresh_dir.h"
#include "tests/support/image.h"
#include "tests/support/lines.h"
#include "tests/support/virtual_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class FullDisk : public InFreshDir {
protected:
    void SetUp() override
    {
        InFreshDir::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting the small file system needs root";
        fs::create_directory(disk());
        ASSERT_EQ(mount("tmpfs", disk().c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0) << std::strerror(errno);
        mounted = true;
        fill();
    }

    void TearDown() override
    {
        if (mounted)
            umount2(disk().c_str(), MNT_DETACH);
        InFreshDir::TearDown();
    }

    fs::path disk() const { return dir / "disk"; }
    fs::path filler() const { return disk() / "filler"; }
    std::string report() const { return (disk() / "runs.jsonl").string(); }

    // Every block of the file system taken: the write that asks for one more fails.
    void fill() const
    {
        const int file = open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(file, 0);
        const std::vector<char> block(4096, 'x');
        while (write(file, block.data(), block.size()) > 0) { }
        const int full = errno;
        close(file);
        ASSERT_EQ(full, ENOSPC);
    }

    // Frees whole pages of the file system, at least `bytes`.
    void make_room(std::size_t bytes) const
    {
        const auto size = fs::file_size(filler());
        const std::size_t page = 4096;
        fs::resize_file(filler(), size - (bytes + page - 1) / page * page);
    }

    VirtualOutcome run(const std::vector<std::string>& units, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& wrapper = {})
    {
        VirtualRun run = plain_run(units, arguments);
        run.wrapper = wrapper;
        VirtualOutcome result = run_virtual(dir, run);
        EXPECT_FALSE(result.hung);
        return result;
    }

    void expect_untouched(const VirtualOutcome& result) const
    {
        ASSERT_FALSE(result.events.empty());
        for (const std::vector<std::string>& events : result.events)
            EXPECT_EQ(bulk_events(events), std::vector<std::string>{});
    }

    bool mounted = false;
};

TEST_F(FullDisk, ASingleRunSaysSoBeforeItsSearchAndErasesNothing)
{
    const std::string image = write_image(reference_image());
    for (const std::vector<std::string>& words : {std::vector<std::string>{image}, {"erase"}}) {
        std::vector<std::string> arguments{"--report", report()};
        arguments.insert(arguments.end(), words.begin(), words.end());
        const VirtualOutcome result = run({"serial=A1"}, arguments);

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "cannot write report " + report() + "\n");
        expect_untouched(result);
        EXPECT_EQ(text_in(report()), "");
    }
}

TEST_F(FullDisk, EachStartsNoUnitAndSaysWhyForEach)
{
    const std::string image = write_image(reference_image());
    const VirtualOutcome result = run({"serial=A1", "serial=B2"}, {"--report", report(), "--each", image});

    EXPECT_EQ(result.status, 1);
    const std::string not_written = "cannot write report " + report();
    EXPECT_EQ(lines_of(result.err), (std::vector<std::string>{not_written, "2 A1: failed: " + not_written, not_written,
                                                              "1 B2: failed: " + not_written}));
    expect_untouched(result);
    EXPECT_EQ(text_in(report()), "");
}

// Room for one record and not for two: the first unit in the listing's order
// is flashed and recorded, the second is not started.
TEST_F(FullDisk, EachStartsTheUnitsWhoseRecordsHaveRoom)
{
    const std::string image = write_image(reference_image());
    make_room(flasher::record_room(image.c_str(), flasher::libusb_build_values) * 3 / 2);
    const VirtualOutcome result = run({"serial=A1", "serial=B2"}, {"--report", report(), "--each", image});

    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> lines = lines_of(result.err);
    const std::string not_written = "cannot write report " + report();
    ASSERT_GE(lines.size(), 3u) << result.err;
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"2 A1: done", not_written, "1 B2: failed: " + not_written}));
    // virtual-usb's unit 1 is A1, at location 2.
    ASSERT_EQ(result.events.size(), 2u);
    EXPECT_NE(bulk_events(result.events[0]), std::vector<std::string>{});
    EXPECT_EQ(bulk_events(result.events[1]), std::vector<std::string>{});
    const std::vector<std::string> records = lines_in(report());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(records[0])["serial"], "A1");
}

// The room is made only once the station has said that the unit waits for it,
// at the error's rank in the journal (standard error is the stream that
// JOURNAL_STREAM names): the unit is then taken at a later poll and flashed,
// and its record kept.
TEST_F(FullDisk, WatchHasTheUnitWaitUntilItsRecordCanBeKept)
{
    const std::string image = write_image(reference_image());
    const std::string waiting = "1 A1: waiting: cannot write report " + report();
    const std::string script = "exec 3> >(while IFS= read -r line; do printf '%s\\n' \"$line\" >&2;"
                               " if [ \"${line#<3>}\" = '" +
                               waiting + "' ]; then rm -f '" + filler().string() +
                               "'; fi; done)\n"
                               "JOURNAL_STREAM=$(stat -L -c %d:%i /dev/fd/3) exec \"$0\" \"$@\" 2>&3 3>&-\n";
    const VirtualOutcome result =
        run({"serial=A1"}, {"--report", report(), "--watch", "--count", "1", image}, {"bash", "-c", script});

    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> lines = lines_of(result.err);
    ASSERT_GE(lines.size(), 3u) << result.err;
    EXPECT_EQ(lines[0], "waiting for units; Ctrl-C stops");
    EXPECT_EQ(lines[1], "<3>" + waiting);
    EXPECT_EQ(lines.back(), "1 done, 0 failed, 0 interrupted");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "1 A1: done"), 1) << result.err;
    const std::vector<std::string> records = lines_in(report());
    ASSERT_EQ(records.size(), 1u);
    const nlohmann::json record = nlohmann::json::parse(records[0]);
    EXPECT_EQ(record["serial"], "A1");
    EXPECT_EQ(record["result"], "done");
    EXPECT_EQ(record["pages"], 3);
}

}  // namespace
