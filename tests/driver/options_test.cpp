// Runs with options over the scripted transport, held against the oracle: what
// each prints on either stream, returns and sends, beside the same runs without.
#include "flasher/build_values.h"
#include "tests/support/driver_harness.h"
#include "tests/support/expect_same.h"
#include "tests/support/fresh_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The name after "Usage:" is the one the run is started with, so these lines hold for runs started
// as flasher.
const std::string usage = "Usage: flasher signed_firmware.bin [all] [serial]\nUsage: flasher erase [all] [serial]\n";
// Where the command line held options, the usage lines end with where to find them.
const std::string usage_then_help = usage + "flasher --help lists the options\n";

// A refusal: one line, status 1, the device untouched.
RunTrace refused(const std::string& err)
{
    RunTrace outcome;
    outcome.status = 1;
    outcome.err = err;
    return outcome;
}

// A run that prints out on standard output alone, and ends with status 0.
RunTrace printed(const std::string& out)
{
    RunTrace outcome;
    outcome.status = 0;
    outcome.out = out;
    return outcome;
}

// Location i and serial i describe the same unit: in {"1-2", "1-3.2"} with {"B2", ""}, the unit at
// 1-2 has serial B2 and the one at 1-3.2 an empty one. Serials may be left out altogether.
UsbScript units(std::vector<std::string> locations, std::vector<std::string> serials = {})
{
    UsbScript script;
    script.units = std::move(locations);
    script.serials = std::move(serials);
    return script;
}

// The first k searches find nothing. A run gives up at its sixteenth failed search, so 3 means
// three retries and then a normal run, while 16 means no device at all.
UsbScript searches_failing(int k)
{
    UsbScript script;
    script.failed_searches = k;
    return script;
}

class OptionsOnScriptedUsb : public InFreshDir, public testing::WithParamInterface<const flasher::BuildValues*> {
protected:
    const flasher::BuildValues& values = *GetParam();

    // "IMAGE" in args is replaced by the path of image, written in the folder.
    std::vector<std::string> with_path(std::vector<std::string> args, const std::string& path)
    {
        // The words are a copy, so the table row keeps "IMAGE" and failure messages can print it
        // instead of a path that changes from run to run. Just a whole word is replaced, not a
        // part of one.
        for (std::string& word : args)
            if (word == "IMAGE")
                word = path;
        return args;
    }
};

// One table for runs with and without options: each run as the oracle works it out.
TEST_P(OptionsOnScriptedUsb, RunAsTheOracleSays)
{
    const Bytes image = patterned_image(11 + 2 * 2048 + 16);
    const std::string path = write_image(image);
    UsbScript library;
    library.library_version = "libusb 1.0.26";
    UsbScript listed = units({"1-2", "1-3.2", "2-1"}, {"B2", "", "\\x01odd"});
    listed.states = {"ready", "busy", "error LIBUSB_ERROR_IO"};
    const struct {
        std::vector<std::string> args;
        UsbScript script;
    } cases[] = {
        {{"IMAGE"}, {}},
        {{"IMAGE", "all", "B2"}, {}},
        {{"erase", "all"}, {}},
        {{"IMAGE", "--list"}, {}},  // a serial
        {{"--port", "1-2", "IMAGE"}, {}},
        {{"--port", "1-2", "IMAGE", "all", "B2"}, {}},
        {{"--port", "1-3.2", "erase", "all", ""}, searches_failing(3)},
        {{"--port", "9-9", "IMAGE"}, searches_failing(16)},
        {{"--port", "1-2", "--strict", "erase", "B2"}, searches_failing(1)},
        {{"--help"}, {}},
        {{"-h", "IMAGE"}, {}},
        {{"--version"}, library},
        {{"-V"}, {}},
        {{"--list"}, listed},
        {{"--list"}, {}},
        {{"--list", "IMAGE"}, units({"1-1"})},
        {{"--bogus", "IMAGE"}, {}},
        {{"-x"}, {}},
        {{"--port"}, {}},
        {{"--strict", "--port"}, {}},
        {{"--port", "1-2"}, {}},
        {{"--each", "IMAGE", "B2"}, units({"1-1", "1-2"})},
        {{"--each", "--port", "1-2", "erase"}, units({"1-1", "1-2"})},
        {{"--each", "erase", "all", ""}, units({"1-1", "1-2"})},
        {{"--watch", "IMAGE", "B2"}, units({"1-1", "1-2"})},
        {{"--watch", "--port", "1-2", "erase"}, units({"1-1", "1-2"})},
        {{"--each", "--watch", "IMAGE"}, units({"1-1"})},
        {{"--count", "2", "IMAGE"}, units({"1-1"})},
        {{"--watch", "--count", "0", "IMAGE"}, units({"1-1"})},
        {{"--watch", "--count"}, {}},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> args = with_path(c.args, path);
        const std::string where = "arguments: " + testing::PrintToString(c.args);
        const RunTrace want = expected_run(args, &image, values, c.script);
        ASSERT_NE(want.status, -1) << where;
        expect_same(run_driver(args, values, c.script), want, where);
    }
}

// The lines the oracle works out, spelled out once.
TEST_P(OptionsOnScriptedUsb, PrintTheirOwnLines)
{
    const Bytes image = patterned_image(11);
    const std::string path = write_image(image);
    const std::string each_alone = "--each flashes every attached unit: it takes no --port and no serial\n";
    const std::string watch_alone = "--watch flashes every unit as it is attached: it takes no --port and no serial\n";
    UsbScript library;
    library.library_version = "libusb 1.0.26";
    UsbScript listed = units({"1-2", "1-3.2"}, {"B2", ""});
    listed.states = {"ready", "no permission"};
    const std::string help_end = "Manual: " + std::string(values.manual) + "\n";
    const struct {
        std::vector<std::string> args;
        UsbScript script;
        RunTrace want;
    } cases[] = {
        {{"--version"}, library, printed(std::string(values.program) + " 1.0.0\nlibusb 1.0.26\n")},
        {{"-V"}, {}, printed(std::string(values.program) + " 1.0.0\n")},
        {{"--list"}, listed, printed("1-2\t2dff:d501\tB2\tready\n1-3.2\t2dff:d501\t\tno permission\n")},
        {{"--list"}, {}, refused("no unit attached\n")},
        {{"--bogus", "IMAGE"}, {}, refused("unknown option --bogus\n" + usage_then_help)},
        {{"--port"}, {}, refused("option --port needs a value\n" + usage_then_help)},
        {{"--each", "IMAGE", "B2"}, {}, refused(each_alone)},
        {{"--port", "1-2", "--each", "IMAGE"}, {}, refused(each_alone)},
        {{"--watch", "IMAGE", "B2"}, {}, refused(watch_alone)},
        {{"--watch", "--count", "2", "--port", "1-2", "erase"}, {}, refused(watch_alone)},
        {{"--watch", "--each", "IMAGE"}, {}, refused("choose one of --each and --watch\n")},
        {{"--count", "1", "erase"}, {}, refused("--count needs --watch\n")},
        {{"--watch", "--count", "1x", "IMAGE"},
         {},
         refused("option --count needs a number of units, at least 1\n" + usage_then_help)},
        {{"--watch", "--count", "0", "erase"},
         {},
         refused("option --count needs a number of units, at least 1\n" + usage_then_help)},
    };
    for (const auto& c : cases) {
        const std::string where = "arguments: " + testing::PrintToString(c.args);
        expect_same(run_driver(with_path(c.args, path), values, c.script), c.want, where);
    }

    const RunTrace help = run_driver({"--help"}, values);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.log.empty());
    ASSERT_GT(help.out.size(), usage.size() + help_end.size());
    EXPECT_EQ(help.out.substr(0, usage.size()), usage);
    EXPECT_EQ(help.out.substr(help.out.size() - help_end.size()), help_end);

    // A search at a --port that gives up says where to look, after the give-up line.
    std::string retries;
    for (int attempt = 0; attempt < 16; ++attempt)
        retries += values.retry_message;
    const RunTrace nowhere = run_driver({"--port", "9-9", path}, values, searches_failing(16));
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_EQ(nowhere.err,
              retries + std::string(values.give_up_message) + "no unit at 9-9; --list shows the attached units\n");
    const RunTrace anywhere = run_driver({path}, values, searches_failing(16));
    EXPECT_EQ(anywhere.err, retries + std::string(values.give_up_message));

    // --port reaches the search, and the search alone.
    const RunTrace port = run_driver({"--port", "1-3.2", path, "all", "B2"}, values);
    ASSERT_FALSE(port.log.empty());
    EXPECT_EQ(port.log[0], "search 'B2' port '1-3.2'");
    const RunTrace plain = run_driver({path, "all", "B2"}, values);
    EXPECT_EQ(port.err, plain.err);
    EXPECT_EQ(Log(port.log.begin() + 1, port.log.end()), Log(plain.log.begin() + 1, plain.log.end()));
}

// After the give-up line, one line that names the likeliest cause: an option
// placed after the image (taken as the serial), or a serial that none of the
// attached units has. Nothing before it changes, and a search that had no
// such cause ends with the give-up line as ever.
TEST_P(OptionsOnScriptedUsb, GiveUpHintsFollowTheGiveUpLine)
{
    const Bytes image = patterned_image(11 + 2048);
    const std::string path = write_image(image);
    const std::string after_image = " was taken as the serial; options go before the image or erase\n";
    const std::string look = "; --list shows the attached units\n";
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> serials;  // the attached units'; every search misses all the same
        std::string hint;
    } cases[] = {
        {{"IMAGE", "--strict"}, {}, "--strict" + after_image},
        {{"erase", "all", "--port"}, {"0123"}, "--port" + after_image},
        {{"IMAGE", "0124"}, {"0123", "0456"}, "no unit with serial 0124" + look},
        {{"erase", "all", "-"}, {"0123"}, "no unit with serial -" + look},
        {{"IMAGE", ""}, {"0123"}, "no unit with an empty serial" + look},
        // Nothing attached: no serial to blame. A unit that has the serial
        // but could not be taken is another cause, not a wrong serial.
        {{"IMAGE", "0124"}, {}, ""},
        {{"erase", "0123"}, {"0456", "0123"}, ""},
        {{"IMAGE"}, {"0123"}, ""},
        {{"IMAGE", "all"}, {"0123"}, ""},
    };
    std::string retries;
    for (int attempt = 0; attempt < 16; ++attempt)
        retries += values.retry_message;
    for (const auto& c : cases) {
        UsbScript script = searches_failing(16);
        script.serials = c.serials;
        for (std::size_t i = 0; i < c.serials.size(); ++i)
            script.units.push_back("1-" + std::to_string(i + 1));
        const std::vector<std::string> args = with_path(c.args, path);
        const std::string where = "arguments: " + testing::PrintToString(c.args);
        const RunTrace got = run_driver(args, values, script);
        EXPECT_EQ(got.status, 1) << where;
        EXPECT_EQ(got.err, retries + std::string(values.give_up_message) + c.hint) << where;
        expect_same(got, expected_run(args, &image, values, script), where);
    }
}

// The usage lines end with the pointer to --help exactly where the command line
// held an option; without one they are the two lines they always were.
TEST_P(OptionsOnScriptedUsb, UsageLinesPointToTheHelpAfterOptions)
{
    const Bytes image = patterned_image(11);
    const std::string path = write_image(image);
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, usage},
        {{"--strict"}, usage_then_help},
        {{"--report", "REPORT"}, usage_then_help},
        // A station without an image or erase says so first.
        {{"--watch"}, "--watch needs an image or erase after the options\n" + usage_then_help},
        {{"--each", "--strict"}, "--each needs an image or erase after the options\n" + usage_then_help},
        {{"--each", "--report", "REPORT"}, "--each needs an image or erase after the options\n" + usage_then_help},
        {{"--watch", "--count", "2"}, "--watch needs an image or erase after the options\n" + usage_then_help},
        {{"--wacth"}, "unknown option --wacth\n" + usage_then_help},
        {{"--wacth", "IMAGE"}, "unknown option --wacth\n" + usage_then_help},
        {{"--strict", "-x", "erase"}, "unknown option -x\n" + usage_then_help},
        {{"--port"}, "option --port needs a value\n" + usage_then_help},
        {{"--report"}, "option --report needs a value\n" + usage_then_help},
        {{"--watch", "--count"}, "option --count needs a value\n" + usage_then_help},
        {{"--watch", "--count", "none", "IMAGE"},
         "option --count needs a number of units, at least 1\n" + usage_then_help},
        // Refusals without the usage lines stay one line.
        {{"--count", "1", "erase"}, "--count needs --watch\n"},
        {{"--each", "IMAGE", "B2"}, "--each flashes every attached unit: it takes no --port and no serial\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = with_path(c.args, path);
        for (std::string& word : args)
            if (word == "REPORT")
                word = (dir / "runs.jsonl").string();
        expect_same(run_driver(args, values), refused(c.err), "arguments: " + testing::PrintToString(c.args));
    }
}

// A word that starts with '-' names a file once it is no option: "-" alone, or
// a name behind "./".
TEST_P(OptionsOnScriptedUsb, FlashImagesWhoseNamesStartWithADash)
{
    const Bytes image = patterned_image(11 + 2048, 3);
    write_image(image, "-");
    write_image(image, "-name");
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-"}, {"-", "all", "B2"}, {"./-name"}, {"--strict", "./-name"}}) {
        const RunTrace got = run_driver(args, values);
        EXPECT_EQ(got.status, 0) << args[0];
        expect_same(got, expected_run(args, &image, values), "arguments: " + testing::PrintToString(args));
    }
    const RunTrace named = run_driver({"-name"}, values);
    fs::current_path(before);
    expect_same(named, refused("unknown option -name\n" + usage_then_help), "-name");
}

// Adds nothing to its base but a suite name of its own. It needs its own INSTANTIATE_TEST_SUITE_P
// below, since the base's does not cover it.
class StrictOnScriptedUsb : public OptionsOnScriptedUsb { };

// --strict takes an image only when it is its header, one whole page or more
// and an optional trailer; such an image is flashed exactly as without
// --strict. One without a page is named empty or cut short.
TEST_P(StrictOnScriptedUsb, RefusesImagesThatAreNotWholePages)
{
    constexpr long long no_page = -2;
    const struct {
        std::size_t size;
        long long left_over;  // -1: taken; no_page: refused as holding no page
    } cases[] = {
        {0, no_page},          {10, no_page},
        {11, no_page},         {11 + 5, no_page},
        {11 + 16, no_page},    {11 + 2047, no_page},
        {11 + 2048, -1},       {11 + 2048 + 16, -1},
        {11 + 2048 + 17, 17},  {11 + 2 * 2048 + 2047, 2047},
        {11 + 512 * 2048, -1},
    };
    for (const auto& c : cases) {
        const Bytes image = patterned_image(c.size);
        const std::string path = write_image(image);
        const std::string where = "size " + std::to_string(c.size);
        for (const std::vector<std::string>& tail : {std::vector<std::string>{}, {"all", "B2"}}) {
            std::vector<std::string> args{"--strict", path};
            args.insert(args.end(), tail.begin(), tail.end());
            const RunTrace got = run_driver(args, values);
            if (c.left_over == no_page) {
                expect_same(got,
                            refused("firmware " + path + " is empty or cut short: " + std::to_string(c.size) +
                                    " bytes, not one page\n"),
                            where);
            } else if (c.left_over >= 0) {
                expect_same(got,
                            refused("firmware " + path + " is not whole pages: " + std::to_string(c.left_over) +
                                    " bytes left over\n"),
                            where);
            } else {
                EXPECT_EQ(got.status, 0) << where;
                expect_same(got, expected_run(std::vector<std::string>(args.begin() + 1, args.end()), &image, values),
                            where);
            }
            expect_same(got, expected_run(args, &image, values), where);
        }
    }
    // The refusals that come first stay as they were.
    const std::string missing = (dir / "missing.bin").string();
    expect_same(run_driver({"--strict", missing}, values), refused("cannot open firmware " + missing + "\n"),
                "missing");
    const std::string large = write_image(patterned_image(11 + 512 * 2048 + 16), "large.bin");
    expect_same(run_driver({"--strict", large}, values), refused("firmware too large " + large + "\n"), "too large");
}

// A FIFO's size shows only as it is read: --strict refuses it untouched. A
// writer holds the other end open, so that opening it does not wait.
TEST_P(StrictOnScriptedUsb, RefusesAFifo)
{
    const Bytes image = patterned_image(11 + 2048 + 16);
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Should the run let go of the FIFO before the writer is done, the writer
    // must see an error, not end the test.
    const auto old_handler = std::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        for (int tries = 0; tries < 500; ++tries) {
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                (void)!write(fd, image.data(), image.size());
                close(fd);
                return;
            }
            usleep(10'000);
        }
    });
    const RunTrace got = run_driver({"--strict", fifo}, values);
    writer.join();
    std::signal(SIGPIPE, old_handler);
    expect_same(got, refused("firmware " + fifo + ": its size cannot be known before flashing\n"), "fifo");
}

// Without a --port, --strict takes a unit only when no other could be taken in its place.
struct ChoiceCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    std::vector<std::string> args;
    UsbScript script;
    std::string refusal;  // empty: runs as without --strict
};

const std::string more_than_one = "more than one unit attached; choose one with --port or a serial (see --list)\n";
// The serial is spelled out in the text, so it fits only rows that ask for A.
const std::string serial_a_twice = "serial A matches more than one unit; choose one with --port (see --list)\n";

// Must stay below the two messages: namespace-scope strings are set up in the order they are
// defined, and the rows copy them.
const ChoiceCase choice_cases[] = {
    {"TwoUnits", {"--strict", "IMAGE"}, units({"1-1", "1-2"}), more_than_one},
    {"TwoUnitsEraseAll", {"--strict", "erase", "all"}, units({"1-1", "1-2"}), more_than_one},
    {"TwoSerialsNoneGiven", {"--strict", "IMAGE"}, units({"1-1", "1-2"}, {"A", "B"}), more_than_one},
    {"SerialTwice", {"--strict", "IMAGE", "A"}, units({"1-1", "1-2"}, {"A", "A"}), serial_a_twice},
    {"SerialTwiceEraseAll", {"--strict", "erase", "all", "A"}, units({"1-1", "1-2"}, {"A", "A"}), serial_a_twice},
    {"OneUnit", {"--strict", "IMAGE"}, units({"1-1"}), ""},
    {"NoneYet", {"--strict", "IMAGE"}, {}, ""},  // the search waits for it as ever
    {"SerialOnce", {"--strict", "IMAGE", "A"}, units({"1-1", "1-2"}, {"A", "B"}), ""},
    {"SerialOnceEraseAll", {"--strict", "IMAGE", "all", "B"}, units({"1-1", "1-2"}, {"A", "B"}), ""},
    {"PortAmongTwo", {"--strict", "--port", "1-2", "IMAGE"}, units({"1-1", "1-2"}), ""},
    {"PortAndSerialTwice", {"--port", "1-2", "--strict", "IMAGE", "A"}, units({"1-1", "1-2"}, {"A", "A"}), ""},
    {"TwoUnitsWithoutStrict", {"IMAGE"}, units({"1-1", "1-2"}), ""},  // the first unit, as ever
    {"SerialTwiceWithoutStrict", {"IMAGE", "A"}, units({"1-1", "1-2"}, {"A", "A"}), ""},
};

class StrictChoiceOnScriptedUsb
    : public InFreshDir,
      public testing::WithParamInterface<std::tuple<const flasher::BuildValues*, ChoiceCase>> { };

TEST_P(StrictChoiceOnScriptedUsb, RefusesAUnitNotChosen)
{
    const flasher::BuildValues& values = *std::get<0>(GetParam());
    ChoiceCase c = std::get<1>(GetParam());
    const Bytes image = patterned_image(11 + 2048);
    const std::string path = write_image(image);
    std::vector<std::string> args = c.args;
    std::replace(args.begin(), args.end(), std::string("IMAGE"), path);
    c.script.failed_searches = 2;  // the refusal comes before the first search
    const RunTrace got = run_driver(args, values, c.script);
    if (!c.refusal.empty()) {
        expect_same(got, refused(c.refusal));
    } else {
        std::vector<std::string> plain;
        std::copy_if(args.begin(), args.end(), std::back_inserter(plain),
                     [](const std::string& w) { return w != "--strict"; });
        EXPECT_EQ(got.status, 0);
        expect_same(got, run_driver(plain, values, c.script), "as without --strict");
    }
    expect_same(got, expected_run(args, &image, values, c.script), "as the oracle says");
}

INSTANTIATE_TEST_SUITE_P(Units, StrictChoiceOnScriptedUsb,
                         testing::Combine(testing::Values(&flasher::libusb_build_values, &flasher::winusb_build_values),
                                          testing::ValuesIn(choice_cases)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param) == &flasher::libusb_build_values ? "libusb_"
                                                                                                      : "winusb_") +
                                    std::get<1>(p.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(Builds, OptionsOnScriptedUsb,
                         testing::Values(&flasher::libusb_build_values, &flasher::winusb_build_values),
                         [](const auto& p) { return p.param == &flasher::libusb_build_values ? "libusb" : "winusb"; });
INSTANTIATE_TEST_SUITE_P(Builds, StrictOnScriptedUsb,
                         testing::Values(&flasher::libusb_build_values, &flasher::winusb_build_values),
                         [](const auto& p) { return p.param == &flasher::libusb_build_values ? "libusb" : "winusb"; });

}  // namespace
