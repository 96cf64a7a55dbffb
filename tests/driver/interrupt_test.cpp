// Interrupts over the scripted transport: a real signal lands inside a chosen
// search or write, and the run must stop at the next step boundary, say what it
// left the unit holding, and hand back that an interrupt stopped it; the
// program's top then ends the process as the signal ends one, which the death
// tests below check through the same top that main runs.
#include "flasher/build_values.h"
#include "tests/support/driver_harness.h"
#include "tests/support/fresh_dir.h"
#include "tests/support/lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <map>
#include <pthread.h>
#include <string>
#include <string_view>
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

class InterruptOnScriptedUsb : public InFreshDir, public testing::WithParamInterface<const flasher::BuildValues*> {
protected:
    const flasher::BuildValues& values = *GetParam();
};
class InterruptOnScriptedUsbDeathTest : public InterruptOnScriptedUsb { };

const std::string untouched = "interrupted while searching; the unit was not touched\n";
const std::string after_erase = "interrupted after the erase; flash the unit again\n";
std::string after_page(int page)
{
    return "interrupted after page " + std::to_string(page) + "; the unit holds part of the image, flash it again\n";
}

// A signal inside one search or write. Write indices: the erase 0, the zero
// bytes 1 and 2, then page p's header at 3 + 33p and its chunk k at 4 + 33p + k.
// FIVE is replaced by the path of an image of five pages, TRAILED by that of
// two pages and a trailer.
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

class InterruptAtAStepOnScriptedUsb
    : public InFreshDir,
      public testing::WithParamInterface<std::tuple<const flasher::BuildValues*, StepCase>> {
protected:
    const flasher::BuildValues& values = *std::get<0>(GetParam());
    const StepCase& c = std::get<1>(GetParam());
    std::vector<std::string> args = c.args;
    UsbScript script;
    RunTrace want;

    // The case's images written, its words put in place and the oracle's run worked out.
    void SetUp() override
    {
        InFreshDir::SetUp();
        const std::string five = write_image(five_pages, "five.bin");
        const std::string trailed = write_image(with_trailer, "trailer.bin");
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
        script.failed_searches = c.failed_searches;
        script.interrupt_at_search = c.at_search;
        script.interrupt_at_write = c.at_write;
        script.interrupt_signal = c.signal;
        script.counts = c.counts;
        script.log_file = (dir / "log").string();
        want = expected_run(args, image, values, script);
        ASSERT_GE(want.err.size(), c.last_line.size());
        ASSERT_EQ(want.err.substr(want.err.size() - c.last_line.size()), c.last_line);
        if (c.ends_by > 0) {
            ASSERT_EQ(want.signal, c.ends_by);
        } else {
            ASSERT_EQ(want.status, -c.ends_by);
        }
    }

private:
    const Bytes five_pages = patterned_image(11 + 5 * 2048);
    const Bytes with_trailer = patterned_image(11 + 2 * 2048 + 16, 1);
};

TEST_P(InterruptAtAStepOnScriptedUsb, StopsAtTheNextStepAndSaysWhatTheUnitHolds)
{
    const RunTrace got = run_driver(args, values, script);
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(got.interrupted, c.ends_by > 0);
    EXPECT_EQ(got.status, c.ends_by > 0 ? -1 : -c.ends_by);
    // Nothing went out after the step the signal stopped.
    EXPECT_EQ(writes_of(got.log).size(), c.writes);
    EXPECT_EQ(got.log, want.log);
}

std::string case_name(const testing::TestParamInfo<std::tuple<const flasher::BuildValues*, StepCase>>& p)
{
    return std::string(std::get<0>(p.param) == &flasher::libusb_build_values ? "libusb_" : "winusb_") +
           std::get<1>(p.param).name;
}

INSTANTIATE_TEST_SUITE_P(Steps, InterruptAtAStepOnScriptedUsb,
                         testing::Combine(testing::Values(&flasher::libusb_build_values, &flasher::winusb_build_values),
                                          testing::ValuesIn(step_cases)),
                         case_name);

// Through the program's top, as main ends: the process ends by the signal that
// came, SIGINT or SIGTERM, having said all the run said; a run that an
// interrupt did not stop ends with its status.
class InterruptAtAStepOnScriptedUsbDeathTest : public InterruptAtAStepOnScriptedUsb { };

TEST_P(InterruptAtAStepOnScriptedUsbDeathTest, EndsTheProcessAsTheSignalWould)
{
    if (c.ends_by > 0) {
        EXPECT_EXIT(run_driver_to_the_end(args, values, script), testing::KilledBySignal(c.ends_by),
                    testing::Eq(want.err));
    } else {
        EXPECT_EXIT(run_driver_to_the_end(args, values, script), testing::ExitedWithCode(-c.ends_by),
                    testing::Eq(want.err));
    }
    EXPECT_EQ(lines_in(dir / "log"), want.log);
}

// A search, an erase, a page, each by either signal, and a run done despite one.
bool ends_the_process(const StepCase& c)
{
    const std::string_view names[] = {"AFailedSearch", "TheErase", "Page3BySigterm", "AnEraseOnlyEraseBySigterm",
                                      "TheLastChunkNoTrailerToFollow"};
    return std::find(std::begin(names), std::end(names), c.name) != std::end(names);
}

std::vector<StepCase> top_cases()
{
    std::vector<StepCase> cases;
    for (const StepCase& c : step_cases)
        if (ends_the_process(c))
            cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Steps, InterruptAtAStepOnScriptedUsbDeathTest,
                         testing::Combine(testing::Values(&flasher::libusb_build_values, &flasher::winusb_build_values),
                                          testing::ValuesIn(top_cases())),
                         case_name);

// A FIFO's reads wait for its writer, and a signal cuts such a wait short: that
// is the interrupt, not a fault of the image. Here the signal lands once page 0
// has gone out, while the run waits for page 1; should it land before the
// wait, the run stops at the same place. The writer holds the FIFO open until
// the run has returned, so that only the interrupt can end its wait.
TEST_P(InterruptOnScriptedUsb, StopsAPipeThatIsStillComing)
{
    const Bytes page = patterned_image(11 + 2048, 2);
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    UsbScript script;
    script.log_file = (dir / "log").string();
    const RunTrace whole_page = expected_run({fifo}, &page, values, script);
    const pthread_t run = pthread_self();
    std::promise<void> returned;
    std::thread writer([&, over = returned.get_future()] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0 || write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size()))
            give_up("cannot write the FIFO");
        // Should the run end before page 0 goes out, nothing is sent: its lines then fail the test.
        while (lines_in(dir / "log").size() < whole_page.log.size())
            if (over.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready)
                break;
        if (over.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout)
            pthread_kill(run, SIGINT);
        over.wait();
        close(fd);
    });
    const RunTrace got = run_driver({fifo}, values, script);
    returned.set_value();
    writer.join();
    EXPECT_TRUE(got.interrupted);
    EXPECT_EQ(got.err, whole_page.err + after_page(0));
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

std::string build_name(const testing::TestParamInfo<const flasher::BuildValues*>& p)
{
    return p.param == &flasher::libusb_build_values ? "libusb" : "winusb";
}

INSTANTIATE_TEST_SUITE_P(Builds, InterruptOnScriptedUsb,
                         testing::Values(&flasher::libusb_build_values, &flasher::winusb_build_values), build_name);
INSTANTIATE_TEST_SUITE_P(Builds, InterruptOnScriptedUsbDeathTest,
                         testing::Values(&flasher::libusb_build_values, &flasher::winusb_build_values), build_name);

}  // namespace
