// The unit turning up at a chosen search attempt, and libusb_init failing for
// the first attempts, through the real flasher-libusb and libusb on a virtual
// unit. Each failed search costs the program's 1 s pause, so only the edges are
// run: the first attempt, the second, the last (16th) and none.
#include "tests/support/fresh_dir.h"
#include "tests/support/oracle.h"
#include "tests/support/virtual_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct SearchCase {
    const char* name;
    const char* setting;  // FLASHER_ABSENT_SEARCHES or FLASHER_FAILED_INITS
    int failed;           // searches that find nothing
    std::vector<std::string> arguments;
};

class SearchAttemptsOnVirtualUnits : public InFreshDir, public testing::WithParamInterface<SearchCase> { };

TEST_P(SearchAttemptsOnVirtualUnits, UsesTheUnitFromTheFirstSearchThatFindsIt)
{
    const SearchCase& c = GetParam();
    VirtualRun run = plain_run({"serial=A1", "serial=B2"}, c.arguments);
    run.wrapper = {"/usr/bin/env", std::string(c.setting) + "=" + std::to_string(c.failed)};
    run.preload = {SEARCH_FAULTS};
    const VirtualOutcome got = run_virtual(dir, run);

    UsbScript script;
    script.failed_searches = c.failed;
    const RunTrace want = expected_run(c.arguments, nullptr, flasher::libusb_build_values, script);
    ASSERT_FALSE(got.hung);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.err, want.err);
    const bool found = c.failed < 16;
    const bool by_serial = c.arguments.size() > 1;
    // Only the search that finds the unit lists it, and reads both serials.
    EXPECT_EQ(got.out, found && by_serial ? "string desc 2 A1\nstring desc 2 B2\n" : "");

    ASSERT_EQ(got.events.size(), 2u);
    const std::size_t chosen = by_serial ? 1 : 0;
    EXPECT_EQ(bulk_events(got.events[chosen]), bulk_record(want.log));
    EXPECT_EQ(bulk_events(got.events[1 - chosen]), std::vector<std::string>{});
    const auto& events = got.events[chosen];
    EXPECT_EQ(std::count(events.begin(), events.end(), "open"), found ? 1 : 0);
}

const std::vector<std::string> erase_any{"erase"};
const std::vector<std::string> erase_b2{"erase", "B2"};

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchAttemptsOnVirtualUnits,
    testing::Values(SearchCase{"present_at_once", "FLASHER_ABSENT_SEARCHES", 0, erase_any},
                    SearchCase{"turns_up_at_search_2", "FLASHER_ABSENT_SEARCHES", 1, erase_any},
                    SearchCase{"turns_up_at_search_16", "FLASHER_ABSENT_SEARCHES", 15, erase_any},
                    SearchCase{"never_turns_up", "FLASHER_ABSENT_SEARCHES", 16, erase_any},
                    SearchCase{"by_serial_turns_up_at_search_2", "FLASHER_ABSENT_SEARCHES", 1, erase_b2},
                    SearchCase{"by_serial_turns_up_at_search_16", "FLASHER_ABSENT_SEARCHES", 15, erase_b2},
                    SearchCase{"init_fails_once", "FLASHER_FAILED_INITS", 1, erase_any},
                    SearchCase{"init_fails_15_times", "FLASHER_FAILED_INITS", 15, erase_any},
                    SearchCase{"init_always_fails", "FLASHER_FAILED_INITS", 16, erase_any},
                    SearchCase{"by_serial_init_fails_once", "FLASHER_FAILED_INITS", 1, erase_b2},
                    SearchCase{"by_serial_init_fails_15_times", "FLASHER_FAILED_INITS", 15, erase_b2}),
    [](const testing::TestParamInfo<SearchCase>& case_info) { return std::string(case_info.param.name); });

}  // namespace
