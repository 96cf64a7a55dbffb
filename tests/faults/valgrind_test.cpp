// The release flasher-libusb under valgrind's memcheck on virtual units: no
// memory error, and no leak beyond the libusb context and the device handle,
// which the program keeps until it ends (valgrind.supp says why each entry).
#include "tests/support/fresh_dir.h"
#include "tests/support/image.h"
#include "tests/support/oracle.h"
#include "tests/support/virtual_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Valgrind exits with this in place of the program's own status once it has counted an error, so
// the comparison with the oracle's status fails.
constexpr int memcheck_failed = 99;

struct MemcheckCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> units;
    std::vector<std::string> arguments;  // "IMAGE" is the image's path
    // Told to the oracle alone; the units and arguments must really make that many searches fail.
    int failed_searches;
};

void PrintTo(const MemcheckCase& c, std::ostream* out)
{
    *out << c.name;
}

class MemcheckOnVirtualUnits : public InFreshDir, public testing::WithParamInterface<MemcheckCase> { };

TEST_P(MemcheckOnVirtualUnits, ReportsNothing)
{
    if (std::string(VALGRIND).empty())
        GTEST_SKIP() << "valgrind is not installed (scripts/install-deps installs it)";
    const MemcheckCase& c = GetParam();
    const Bytes image = patterned_image(11 + 2 * 2048 + 16);
    const std::string path = write_image(image);
    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments)
        arguments.push_back(argument == "IMAGE" ? path : argument);

    const fs::path log = dir / "memcheck.log";
    VirtualRun run = plain_run(c.units, arguments);
    run.wrapper = {VALGRIND,
                   "--tool=memcheck",
                   "--error-exitcode=" + std::to_string(memcheck_failed),
                   "--leak-check=full",
                   "--show-leak-kinds=definite,indirect,possible",
                   "--errors-for-leak-kinds=definite,indirect,possible",
                   "--suppressions=" VALGRIND_SUPPRESSIONS,
                   "--log-file=" + log.string()};
    const VirtualOutcome got = run_virtual(dir, run, std::chrono::seconds(180));

    UsbScript script;
    script.failed_searches = c.failed_searches;
    // A search that gave up is followed by the hint's look at the units, each with its serial.
    if (c.failed_searches == 16) {
        for (const std::string& unit : c.units) {
            script.units.push_back("1");
            script.serials.push_back(unit.substr(unit.find('=') + 1));
        }
    }
    const RunTrace want = expected_run(arguments, &image, flasher::libusb_build_values, script);
    std::ifstream report(log);
    const std::string text{std::istreambuf_iterator<char>(report), {}};
    ASSERT_FALSE(got.hung);
    EXPECT_EQ(got.status, want.status) << text;
    EXPECT_EQ(got.err, want.err);
    EXPECT_NE(text.find("ERROR SUMMARY: 0 errors"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, MemcheckOnVirtualUnits,
    testing::Values(MemcheckCase{"flash_any_unit", {"serial=A1"}, {"IMAGE"}, 0},
                    MemcheckCase{
                        "flash_by_serial_second_listed", {"serial=A1", "serial=B2"}, {"IMAGE", "all", "B2"}, 0},
                    // Sixteen searches that each list, open, read and close a unit, then
                    // the hint's look, which opens and closes it once more.
                    MemcheckCase{"serial_never_found", {"serial=A1"}, {"erase", "Z9"}, 16}),
    [](const testing::TestParamInfo<MemcheckCase>& case_info) { return std::string(case_info.param.name); });

}  // namespace
