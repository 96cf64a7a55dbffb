// Interrupts over the scripted transport: a real signal lands inside a chosen
// search or write, and the run must stop at the next step boundary, say what it
// left the unit holding, and end as the signal ends a process. Each run is a
// death test's child; its log comes back through a file.
#include "flasher/build_values.h"
#include "tests/support/driver_harness.h"
#include "tests/support/fresh_dir.h"
#include "tests/support/lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

// Ends the death test's child when the run outlives what the test waits for.
[[noreturn]] void give_up(const char* why)
{
    std::fprintf(stderr, "%s\n", why);
    std::_Exit(99);
}

class InterruptOnScriptedUsbDeathTest : public InFreshDir, public testing::WithParamInterface<const BuildValues*> {
protected:
    const BuildValues& values = *GetParam();
};

const std::string untouched = "interrupted while searching; the unit was not touched\n";
const std::string after_erase = "interrupted after the erase; flash the unit again\n";
std::string after_page(int page)
{
    return "interrupted after page " + std::to_string(page) + "; the unit holds part of the image, flash it again\n";
}

// A signal inside one search or write. Write indices: the erase 0, the zero
// bytes 1 and 2, then page p's header at 3 + 33p and its chunk k at 4 + 33p + k.
// FIVE stands for an image of five pages, TRAILED for two pages and a trailer.
struct StepCase {
    const char* name;
    std::vector<std::string> args;
    int failed_searches;
    int at_search;
    int at_write;
    int signal;  // the signal sent
    std::map<int, int> counts;
    std::string last_line;  // of standard error
    int ends_by;            // the signal that ends the run, or -status when it ends with one
    std::size_t writes;     // that went out
};

const StepCase step_cases[] = {
    {"AFailedSearch", {"FIVE"}, 3, 1, -1, SIGINT, {}, untouched, SIGINT, 0},
    {"TheLastSearch", {"FIVE"}, 16, 15, -1, SIGINT, {}, untouched, SIGINT, 0},
    {"TheSearchThatFindsIt", {"FIVE"}, 0, 0, -1, SIGINT, {}, untouched, SIGINT, 0},
    {"TheErase", {"FIVE"}, 0, -1, 0, SIGINT, {}, after_erase, SIGINT, 1},
    {"TheFirstZeroByte", {"FIVE"}, 0, -1, 1, SIGINT, {}, after_erase, SIGINT, 3},
    {"Page0sLastChunk", {"FIVE"}, 0, -1, 35, SIGINT, {}, after_page(0), SIGINT, 36},
    {"Page1sHeader", {"FIVE"}, 0, -1, 36, SIGINT, {}, after_page(0), SIGINT, 37},
    {"Page3sLastChunk", {"FIVE"}, 0, -1, 134, SIGINT, {}, after_page(3), SIGINT, 135},
    {"Page4sEleventhChunk", {"FIVE"}, 0, -1, 146, SIGINT, {}, after_page(3), SIGINT, 147},
    {"Page3BySigterm", {"FIVE"}, 0, -1, 134, SIGTERM, {}, after_page(3), SIGTERM, 135},
    {"Page0AtAPort", {"--port", "1-2", "FIVE", "all"}, 2, -1, 35, SIGINT, {}, after_page(0), SIGINT, 36},
    {"AnEraseOnlyErase",
     {"erase", "all", "B2"},
     0,
     -1,
     0,
     SIGINT,
     {},
     "interrupted after the erase; erase the unit again\n",
     SIGINT,
     1},
    {"AnEraseOnlyEraseBySigterm",
     {"erase"},
     0,
     -1,
     0,
     SIGTERM,
     {},
     "interrupted after the erase; erase the unit again\n",
     SIGTERM,
     1},
    // Past the last step that can be cut short the run is done, and says so.
    {"AnEraseOnlyZeroByte", {"erase"}, 0, -1, 2, SIGINT, {}, "erased\n", 0, 3},
    {"TheTrailer", {"TRAILED"}, 0, -1, 69, SIGINT, {}, page_line(1), 0, 70},
    {"TheLastChunkNoTrailerToFollow", {"FIVE"}, 0, -1, 167, SIGINT, {}, page_line(4), 0, 168},
    {"TheLastChunkTheTrailerToFollow", {"TRAILED"}, 0, -1, 68, SIGINT, {}, after_page(1), SIGINT, 69},
    // A request that fails ends the run with its own line.
    {"AFailedErase", {"FIVE"}, 0, -1, 0, SIGINT, {{0, 3}}, "erase error\n", -1, 1},
    {"AFailedChunk", {"FIVE"}, 0, -1, 35, SIGINT, {{35, 0}}, "error during flashing\n", -1, 36},
};

class InterruptAtAStepOnScriptedUsbDeathTest
    : public InFreshDir,
      public testing::WithParamInterface<std::tuple<const BuildValues*, StepCase>> { };

TEST_P(InterruptAtAStepOnScriptedUsbDeathTest, StopsAtTheNextStepAndSaysWhatTheUnitHolds)
{
    const BuildValues& values = *std::get<0>(GetParam());
    const StepCase& c = std::get<1>(GetParam());
    const Bytes five_pages = patterned_image(11 + 5 * 2048);
    const Bytes with_trailer = patterned_image(11 + 2 * 2048 + 16, 1);
    const std::string five = write_image(five_pages, "five.bin");
    const std::string trailed = write_image(with_trailer, "trailer.bin");
    std::vector<std::string> args = c.args;
    const Bytes* image = nullptr;
    for (std::string& word : args) {
        if (word == "FIVE") {
            word = five;
            image = &five_pages;
        } else if (word == "TRAILED") {
            word = trailed;
            image = &with_trailer;
        }
    }
    UsbScript script;
    script.failed_searches = c.failed_searches;
    script.interrupt_at_search = c.at_search;
    script.interrupt_at_write = c.at_write;
    script.interrupt_signal = c.signal;
    script.counts = c.counts;
    script.log_file = (dir / "log").string();
    const Outcome want = expected_run(args, image, values, script);
    ASSERT_GE(want.err.size(), c.last_line.size());
    EXPECT_EQ(want.err.substr(want.err.size() - c.last_line.size()), c.last_line);
    if (c.ends_by > 0) {
        EXPECT_EQ(want.signal, c.ends_by);
        EXPECT_EXIT(run_driver_to_the_end(args, values, script), testing::KilledBySignal(c.ends_by),
                    testing::Eq(want.err));
    } else {
        EXPECT_EQ(want.status, -c.ends_by);
        EXPECT_EXIT(run_driver_to_the_end(args, values, script), testing::ExitedWithCode(-c.ends_by),
                    testing::Eq(want.err));
    }
    // Nothing went out after the step the signal stopped.
    const Log log = lines_in(dir / "log");
    EXPECT_EQ(writes_of(log).size(), c.writes);
    EXPECT_EQ(log, want.log);
}

INSTANTIATE_TEST_SUITE_P(Steps, InterruptAtAStepOnScriptedUsbDeathTest,
                         testing::Combine(testing::Values(&libusb_build_values, &winusb_build_values),
                                          testing::ValuesIn(step_cases)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param) == &libusb_build_values ? "libusb_" : "winusb_") +
                                    std::get<1>(p.param).name;
                         });

// A FIFO's reads wait for its writer, and a signal cuts such a wait short: that
// is the interrupt, not a fault of the image. Here the signal lands once page 0
// has gone out, while the run waits for page 1; should it land before the
// wait, the run stops at the same place.
TEST_P(InterruptOnScriptedUsbDeathTest, StopsAPipeThatIsStillComing)
{
    const Bytes page = patterned_image(11 + 2048, 2);
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    UsbScript script;
    script.log_file = (dir / "log").string();
    const Outcome whole_page = expected_run({fifo}, &page, values, script);
    const pthread_t run = pthread_self();
    EXPECT_EXIT(
        {
            std::thread writer([&] {
                const int fd = open(fifo.c_str(), O_WRONLY);
                if (fd < 0 || write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size()))
                    give_up("cannot write the FIFO");
                for (int tries = 0; lines_in(dir / "log").size() < whole_page.log.size(); ++tries) {
                    if (tries == 1000)
                        give_up("page 0 never went out");
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                pthread_kill(run, SIGINT);
                std::this_thread::sleep_for(std::chrono::seconds(10));
                give_up("the run went on after the signal");
            });
            run_driver_to_the_end({fifo}, values, script);
        },
        testing::KilledBySignal(SIGINT), testing::Eq(whole_page.err + after_page(0)));
    EXPECT_EQ(lines_in(dir / "log"), whole_page.log);
}

// Nor is a FIFO with no writer yet a fault: a signal while the run waits to open
// it ends the program as it always did, before anything is said or touched.
TEST_P(InterruptOnScriptedUsbDeathTest, EndsAWaitForTheImageAsEver)
{
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    UsbScript script;
    script.log_file = (dir / "log").string();
    const pthread_t run = pthread_self();
    EXPECT_EXIT(
        {
            std::thread signaller([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                pthread_kill(run, SIGINT);
                std::this_thread::sleep_for(std::chrono::seconds(10));
                give_up("the run went on after the signal");
            });
            run_driver_to_the_end({fifo}, values, script);
        },
        testing::KilledBySignal(SIGINT), testing::Eq(""));
    EXPECT_EQ(lines_in(dir / "log"), Log{});
}

INSTANTIATE_TEST_SUITE_P(Builds, InterruptOnScriptedUsbDeathTest,
                         testing::Values(&libusb_build_values, &winusb_build_values),
                         [](const auto& p) { return p.param == &libusb_build_values ? "libusb" : "winusb"; });

}  // namespace
