// Images the real flasher-libusb cannot flash, and odd ones it can, on a
// virtual unit. Where the image cannot be flashed whole, the run must end with
// its one line and status 1 before any search: the unit is never opened.
#include "tests/support/fresh_dir.h"
#include "tests/support/image.h"
#include "tests/support/oracle.h"
#include "tests/support/virtual_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t largest_image = 11 + 512 * 2048;

class BadInputOnVirtualUnits : public InFreshDir {
protected:
    void SetUp() override
    {
        InFreshDir::SetUp();
        // A user that is not root must reach the images in here.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }

    std::string write_image(const Bytes& image, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write)
    {
        const std::string path = InFreshDir::write_image(image);
        fs::permissions(path, mode);
        return path;
    }

    // The run ended with `line` and 1, and the unit saw nothing at all.
    void expect_refused(const VirtualRun& run, const std::string& line)
    {
        const VirtualOutcome got = run_virtual(dir, run);
        ASSERT_FALSE(got.hung);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, line);
        EXPECT_EQ(got.out, "");
        ASSERT_EQ(got.events.size(), 1u);
        EXPECT_EQ(got.events[0], std::vector<std::string>{});
    }

    // The run did what the oracle says for these bytes, on the unit too.
    void expect_flashed(const VirtualRun& run, const Bytes& image,
                        std::chrono::seconds bound = std::chrono::seconds(90))
    {
        const VirtualOutcome got = run_virtual(dir, run, bound);
        const RunTrace want = expected_run(run.arguments, &image, flasher::libusb_build_values);
        ASSERT_FALSE(got.hung);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.err, want.err);
        ASSERT_EQ(got.events.size(), 1u);
        EXPECT_EQ(bulk_events(got.events[0]), bulk_record(want.log));
    }
};

TEST_F(BadInputOnVirtualUnits, MissingPath)
{
    const std::string path = dir / "no-such-image.bin";
    expect_refused(plain_run({"serial=A1"}, {path}), "cannot open firmware " + path + "\n");
}

TEST_F(BadInputOnVirtualUnits, Directory)
{
    const std::string path = dir;
    expect_refused(plain_run({"serial=A1"}, {path}), "cannot read firmware " + path + "\n");
}

TEST_F(BadInputOnVirtualUnits, OneByteTooLarge)
{
    const std::string path = write_image(patterned_image(largest_image + 1));
    expect_refused(plain_run({"serial=A1"}, {path}), "firmware too large " + path + "\n");
}

TEST_F(BadInputOnVirtualUnits, UnreadableToTheUserWhoRunsIt)
{
    if (geteuid() != 0 || !getpwnam("nobody"))
        GTEST_SKIP() << "needs root, to run the program as the user nobody";
    const std::string path = write_image(patterned_image(11 + 2048));
    VirtualRun run = plain_run({"serial=A1"}, {path});
    run.user = "nobody";
    expect_refused(run, "cannot open firmware " + path + "\n");
}

TEST_F(BadInputOnVirtualUnits, ReadableToTheUserWhoRunsItFlashes)
{
    // The same run as above with the file made readable: the user can reach
    // the unit, so the refusal above is the file's doing.
    if (geteuid() != 0 || !getpwnam("nobody"))
        GTEST_SKIP() << "needs root, to run the program as the user nobody";
    const Bytes image = patterned_image(11 + 2048);
    const std::string path =
        write_image(image, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    VirtualRun run = plain_run({"serial=A1"}, {path});
    run.user = "nobody";
    expect_flashed(run, image);
}

TEST_F(BadInputOnVirtualUnits, FifoFlashesAsItsBytesSay)
{
    // A pipe's size is not known up front: the pages and the trailer come as they are read.
    const Bytes image = patterned_image(11 + 2 * 2048 + 16);
    const std::string path = dir / "image.fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        const int fd = open(path.c_str(), O_WRONLY);
        const bool whole = fd >= 0 && write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
        _exit(whole ? 0 : 1);
    }
    ASSERT_GT(writer, 0);
    expect_flashed(plain_run({"serial=A1"}, {path}), image);
    kill(writer, SIGKILL);
    int status = 0;
    waitpid(writer, &status, 0);
}

TEST_F(BadInputOnVirtualUnits, LargestImageFlashesAllPagesWithoutTrailer)
{
    // 512 pages, about 17,000 transfers and their pauses: some 25 s on a quiet
    // machine, over 85 s under the sanitizers on two busy cores.
    const Bytes image = patterned_image(largest_image);
    expect_flashed(plain_run({"serial=A1"}, {write_image(image)}), image, std::chrono::seconds(220));
}

}  // namespace
