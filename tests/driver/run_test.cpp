// The whole run over the scripted transport: what it prints, what it returns,
// every write with its bytes and timeout, and every pause between them.
#include "flasher/build_values.h"
#include "app/dispatch.h"
#include "tests/support/capture.h"
#include "tests/support/driver_harness.h"
#include "tests/support/expect_same.h"
#include "tests/support/fresh_dir.h"
#include "tests/support/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A run searches at most sixteen times: with k = 15 the last search finds the device, with k = 16
// none does.
UsbScript searches_failing(int k)
{
    UsbScript script;
    script.failed_searches = k;
    return script;
}

// Maps the position of a write in the run, counted from 0, to the number of bytes it reports as
// moved. Write 0 is the erase, 1 and 2 are the zero bytes, and 3 is the header of page 0; each
// page takes 33 writes.
UsbScript counting(std::map<int, int> counts)
{
    UsbScript script;
    script.counts = std::move(counts);
    return script;
}

class RunOnScriptedUsb : public InFreshDir, public testing::WithParamInterface<const flasher::BuildValues*> {
protected:
    const flasher::BuildValues& values = *GetParam();

    // Made into a std::string so that the tests can join it to other text with +.
    std::string retry() const { return std::string(values.retry_message); }
    std::string give_up() const { return std::string(values.give_up_message); }
};

TEST_P(RunOnScriptedUsb, WithoutArgumentsPrintsUsage)
{
    const RunTrace got = run_driver({}, values);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "Usage: flasher signed_firmware.bin [all] [serial]\nUsage: flasher erase [all] [serial]\n");
    EXPECT_TRUE(got.log.empty());

    // A program started with no argument vector at all must not crash.
    char* none[] = {nullptr};
    int status = -1;
    const std::string err = capture_stderr([&] { status = app::run_program(0, none, values).status; });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "Usage:  signed_firmware.bin [all] [serial]\nUsage:  erase [all] [serial]\n");
}

// An image that cannot be flashed whole is refused before the device is touched.
TEST_P(RunOnScriptedUsb, RefusesAnImageItCannotFlashWhole)
{
    const std::string missing = (dir / "missing.bin").string();
    const std::string folder = (dir / "folder").string();
    fs::create_directory(folder);
    const std::string too_large = write_image(patterned_image(1'048'588), "large.bin");
    const struct {
        std::string path;
        std::string err;
    } cases[] = {
        {missing, "cannot open firmware " + missing + "\n"},
        {folder, "cannot read firmware " + folder + "\n"},
        {too_large, "firmware too large " + too_large + "\n"},
    };
    for (const auto& c : cases) {
        for (const char* serial : {"", "all"}) {
            const RunTrace got = run_driver(
                *serial ? std::vector<std::string>{c.path, serial} : std::vector<std::string>{c.path}, values);
            EXPECT_EQ(got.status, 1) << c.path;
            EXPECT_EQ(got.err, c.err);
            EXPECT_TRUE(got.log.empty()) << c.path;
        }
    }
}

TEST_P(RunOnScriptedUsb, RetriesTheSearchSixteenTimes)
{
    const std::string image = write_image(patterned_image(11));
    for (int failures : {0, 1, 15, 16}) {
        const RunTrace got = run_driver({"erase"}, values, searches_failing(failures));
        std::string err;
        Log log;
        for (int i = 0; i < std::min(failures + 1, 16); ++i) {
            log.push_back("search none");
            if (i < failures) {
                log.push_back("pause 1000000");
                err += retry();
            }
        }
        if (failures == 16) {
            EXPECT_EQ(got.status, 1);
            EXPECT_EQ(got.err, err + give_up());
            EXPECT_EQ(got.log, log);
        } else {
            EXPECT_EQ(got.status, 0) << failures;
            EXPECT_EQ(got.err, err + "continuing with flashing\nerased\n") << failures;
            ASSERT_EQ(got.log.size(), log.size() + 4) << failures;  // erase, its pause, two zero bytes
            EXPECT_EQ(Log(got.log.begin(), got.log.begin() + static_cast<long>(log.size())), log) << failures;
        }
    }
}

TEST_P(RunOnScriptedUsb, FlashesEveryPieceOfTheImage)
{
    // Sizes around each boundary of the format. Only a remainder of exactly 16 bytes counts as a
    // trailer, so 15 and 17 are tried beside it.
    const std::size_t sizes[] = {
        0,
        5,
        11,                  // header only, or less: no page, no trailer
        11 + 16,             // a trailer and no page
        11 + 2048,           // one page
        11 + 2048 * 3 + 16,  // three pages and a trailer
        11 + 2048 * 3 + 15,  // remainders that are no trailer
        11 + 2048 * 3 + 17,
        11 + 2048 * 2 + 2047,
    };
    for (std::size_t size : sizes) {
        const Bytes image = patterned_image(size);
        const std::string path = write_image(image);
        expect_same(run_driver({path}, values), expected_run({path}, &image, values), "size " + std::to_string(size));
    }
}

TEST_P(RunOnScriptedUsb, ThreePagesAndATrailerByTheByte)
{
    const Bytes image = patterned_image(11 + 2048 * 3 + 16);
    const std::vector<std::string> args{write_image(image), "all", "B2"};
    const RunTrace got = run_driver(args, values);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "continuing with flashing\nerased\npage: 0  \npage: 1  \npage: 2  \n");
    ASSERT_GE(got.log.size(), 2u);
    EXPECT_EQ(got.log[0], "search 'B2'");
    EXPECT_EQ(got.log[1], "write 5000 e2 00 07 0e 15 1c 23 2a 31 38 3f 46");
    std::vector<std::string> headers;
    for (const std::string& entry : got.log)
        if (entry.rfind("write 1000 e4 ", 0) == 0 && entry.size() == 19)
            headers.push_back(entry);
    EXPECT_EQ(headers, (Log{"write 1000 e4 00 00", "write 1000 e4 00 01", "write 1000 e4 00 02"}));
    Bytes trailer(17, 0xE0);
    std::copy(image.end() - 16, image.end(), trailer.begin() + 1);
    EXPECT_EQ(got.log.back(), write_line(10000, trailer));
    expect_same(got, expected_run(args, &image, values));
}

TEST_P(RunOnScriptedUsb, PassesTheSerialAndEraseKind)
{
    const std::string image = write_image(patterned_image(11));
    const struct {
        std::vector<std::string> args;
        std::string search;
        std::string erase;
    } cases[] = {
        {{image}, "search none", "e1"},
        {{image, "all"}, "search none", "e2"},
        {{image, "B2"}, "search 'B2'", "e1"},
        {{image, ""}, "search ''", "e1"},
        {{image, "all", "B2", "extra"}, "search 'B2'", "e2"},
        {{"erase"}, "search none", "e1"},
        {{"erase", "all", ""}, "search ''", "e2"},
    };
    for (const auto& c : cases) {
        const RunTrace got = run_driver(c.args, values);
        ASSERT_GE(got.log.size(), 2u);
        EXPECT_EQ(got.log[0], c.search);
        EXPECT_EQ(got.log[1].substr(0, 13), "write 5000 " + c.erase);
    }
}

TEST_P(RunOnScriptedUsb, EraseOnlySendsNoImage)
{
    for (const bool all : {false, true}) {
        // The zero bytes' counts are not judged: failing them changes nothing.
        for (const int zero_count : {1, 0}) {
            const RunTrace got = run_driver(all ? Log{"erase", "all"} : Log{"erase"}, values,
                                            counting({{1, zero_count}, {2, zero_count}}));
            EXPECT_EQ(got.status, 0);
            EXPECT_EQ(got.err, "continuing with flashing\nerased\n");
            EXPECT_EQ(got.log, (Log{"search none",
                                    all ? "write 5000 e2 00 00 00 00 00 00 00 00 00 00 00"
                                        : "write 5000 e1 00 00 00 00 00 00 00 00 00 00 00",
                                    pause_line(values.erase_pause), "write 10000 00", "write 10000 00"}));
        }
    }
}

// A checked write that falls short ends the run at once with its line; an
// unchecked one lets it go on. Image: three pages and a trailer.
TEST_P(RunOnScriptedUsb, StopsAtTheFirstShortCountThatMatters)
{
    const Bytes image = patterned_image(11 + 2048 * 3 + 16);
    const std::string path = write_image(image);
    const std::string done = "continuing with flashing\nerased\n";
    const int last = 3 + 3 * 33;  // the trailer
    const struct {
        int write;
        int count;
        std::string err;
    } cases[] = {
        {0, 11, done + "erase error\n"},
        {0, 0, done + "erase error\n"},
        {0, 13, done + "erase error\n"},
        {1, 0, done + page_line(0) + page_line(1) + page_line(2)},
        {2, 0, done + page_line(0) + page_line(1) + page_line(2)},
        {3, 2, done + "error during flashing\n"},                           // page 0's header
        {4, 63, done + "error during flashing\n"},                          // its first chunk
        {3 + 33 + 32, 0, done + page_line(0) + "error during flashing\n"},  // page 1's last chunk
        {3 + 66, 0, done + page_line(0) + page_line(1) + "error during flashing\n"},
        {last, 0, done + page_line(0) + page_line(1) + page_line(2)},
    };
    for (const auto& c : cases) {
        const UsbScript script = counting({{c.write, c.count}});
        const RunTrace got = run_driver({path}, values, script);
        const std::string where = "write " + std::to_string(c.write) + " moving " + std::to_string(c.count);
        EXPECT_EQ(got.err, c.err) << where;
        EXPECT_EQ(got.status, c.err.find("error") == std::string::npos ? 0 : 1) << where;
        // Everything up to the failed write went out as usual, and nothing after it.
        expect_same(got, expected_run({path}, &image, values, script), where);
    }
}
TEST_P(RunOnScriptedUsb, ShortChunkOnPageFivePrintsPagesBeforeIt)
{
    const Bytes image = patterned_image(11 + 2048 * 8);
    const RunTrace got = run_driver({write_image(image)}, values, counting({{3 + 5 * 33 + 10, 0}}));
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "continuing with flashing\nerased\npage: 0  \npage: 1  \npage: 2  \npage: 3  \npage: 4  \n"
                       "error during flashing\n");
}

TEST_P(RunOnScriptedUsb, FullImageIsFiveHundredTwelvePages)
{
    const Bytes image = patterned_image(1'048'587);
    const std::string path = write_image(image);
    const RunTrace got = run_driver({path}, values);
    expect_same(got, expected_run({path}, &image, values));
    EXPECT_NE(std::find(got.log.begin(), got.log.end(), "write 1000 e4 01 00"), got.log.end());
    ASSERT_GE(got.err.size(), 20u);
    EXPECT_EQ(got.err.substr(got.err.size() - 20), "page: 510\npage: 511\n");
}

// A pipe's length shows only as it is read: data after the last page the device
// holds fails the run rather than being dropped.
TEST_P(RunOnScriptedUsb, PipeLongerThanTheDeviceHolds)
{
    for (const std::size_t size : {std::size_t{1'048'587}, std::size_t{1'048'587 + 16}, std::size_t{1'048'587 + 1}}) {
        const Bytes image = patterned_image(size);
        const std::string fifo = (dir / "fifo").string();
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::thread writer([&] { write_file(fifo, image); });
        const RunTrace got = run_driver({fifo}, values);
        writer.join();
        fs::remove(fifo);

        const Bytes whole(image.begin(), image.begin() + 1'048'587);
        RunTrace want = expected_run({fifo}, &whole, values);
        if (size > 1'048'587) {
            want.status = 1;
            want.err += "firmware too large " + fifo + "\n";
        }
        expect_same(got, want, "size " + std::to_string(size));
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, RunOnScriptedUsb,
                         testing::Values(&flasher::libusb_build_values, &flasher::winusb_build_values),
                         [](const auto& p) { return p.param == &flasher::libusb_build_values ? "libusb" : "winusb"; });

TEST(BuildValues, AreEachProgramsOwn)
{
    EXPECT_EQ(flasher::libusb_build_values.program, "flasher-libusb");
    EXPECT_EQ(flasher::libusb_build_values.manual, "man flasher-libusb");
    EXPECT_EQ(flasher::winusb_build_values.program, "flasher-winusb");
    EXPECT_EQ(flasher::winusb_build_values.manual, "flasher-winusb.txt, beside the program");
    EXPECT_EQ(flasher::libusb_build_values.retry_message, "cannot open usb connection, trying again\n");
    EXPECT_EQ(flasher::libusb_build_values.give_up_message, "cannot open usb connection, giving up\n");
    EXPECT_EQ(flasher::libusb_build_values.erase_pause, std::chrono::seconds(2));
    EXPECT_EQ(flasher::libusb_build_values.chunk_pause, std::chrono::microseconds(1000));
    EXPECT_EQ(flasher::winusb_build_values.retry_message, "open usb failed, trying again\n");
    EXPECT_EQ(flasher::winusb_build_values.give_up_message, "open usb failed\n");
    EXPECT_EQ(flasher::winusb_build_values.erase_pause, std::chrono::milliseconds(4000));
    EXPECT_EQ(flasher::winusb_build_values.chunk_pause, std::chrono::microseconds(0));
}

// The pauses of a run are the lengths its build values give: each program's,
// spelled out, and lengths of neither program's.
class PausesOnScriptedUsb : public InFreshDir { };

TEST_F(PausesOnScriptedUsb, AreTheLengthsTheRunIsGiven)
{
    flasher::BuildValues neither = flasher::libusb_build_values;
    neither.erase_pause = std::chrono::microseconds(1234);
    neither.chunk_pause = std::chrono::microseconds(56);
    const struct {
        const char* name;
        const flasher::BuildValues& values;
        const char* erase;
        const char* chunk;  // nullptr: none
    } cases[] = {
        {"libusb", flasher::libusb_build_values, "pause 2000000", "pause 1000"},
        {"winusb", flasher::winusb_build_values, "pause 4000000", nullptr},
        {"neither", neither, "pause 1234", "pause 56"},
    };
    const std::string path = write_image(patterned_image(11 + 2 * 2048));
    for (const auto& c : cases) {
        const RunTrace got = run_driver({path}, c.values);
        ASSERT_GE(got.log.size(), 3u) << c.name;
        EXPECT_EQ(got.log[2], c.erase) << c.name << ": after the erase";
        Log pauses;
        for (const std::string& entry : got.log)
            if (entry.rfind("pause ", 0) == 0)
                pauses.push_back(entry);
        Log want{c.erase};
        if (c.chunk)
            want.insert(want.end(), 2 * 32, c.chunk);
        EXPECT_EQ(pauses, want) << c.name;
    }
}

// Odd input that is not an error, and input that must be refused, with nothing crashing.
class BadInputOnScriptedUsb : public InFreshDir { };

TEST_F(BadInputOnScriptedUsb, HugeArgumentsAndOddFiles)
{
    const std::string huge(1 << 20, 'x');
    const Bytes empty;
    const std::string empty_path = write_image(empty, "empty.bin");
    const Bytes one_page = patterned_image(11 + 2048);
    const std::string page_path = write_image(one_page, "page.bin");
    const struct {
        std::vector<std::string> args;
        const Bytes* image;
    } cases[] = {
        {{huge}, nullptr},               // a path no file system takes
        {{empty_path}, &empty},          // an empty image erases and sends nothing else
        {{page_path, huge}, &one_page},  // a 1 MiB serial is passed on as it is
        {{page_path, "all", std::string(80, 'S')}, &one_page},
        {{page_path, "all", "B2", huge, huge}, &one_page},  // ignored
        {{"erase", "all", "all", "all"}, nullptr},
    };
    for (const flasher::BuildValues* values : {&flasher::libusb_build_values, &flasher::winusb_build_values}) {
        for (const auto& c : cases) {
            const RunTrace got = run_driver(c.args, *values);
            const RunTrace want = expected_run(c.args, c.image, *values);
            expect_same(got, want);
        }
    }
}

}  // namespace
