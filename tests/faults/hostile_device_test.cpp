// Odd and hostile units on the virtual device, through the real flasher-libusb
// and libusb: long serials and bytes libusb cannot show, a unit that vanishes
// between the list and the open, transfers that never complete, and four
// units flashed at once by four processes. What tests/libusb already shows
// (control bytes in the line, an empty serial, a stalled string) is not repeated.
#include "tests/support/fresh_dir.h"
#include "tests/support/image.h"
#include "tests/support/oracle.h"
#include "tests/support/virtual_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What the unit must record for the writes of the oracle's log: all moved,
// but for `at`, which moved nothing and is recorded with `outcome`.
std::vector<std::string> record_of(const Log& log, std::size_t at, const std::string& outcome)
{
    std::vector<std::string> record = bulk_record(log);
    record.at(at) = bulk_event(writes_of(log).at(at), 0, outcome);
    return record;
}

class HostileDeviceOnVirtualUnits : public InFreshDir { };

const std::string serial_79 = std::string(70, 'S') + "123456789";
const std::string serial_80 = serial_79 + "X";
const std::string serial_126 = std::string(120, 'T') + "abcdef";

// A search by serial among these units: which is erased, after how many failed
// searches, and the "string desc" lines of all searches.
struct SerialCase {
    const char* name;
    std::vector<std::string> units;
    std::string serial;
    std::size_t chosen;  // from 1; 0: none, every search fails
    std::string out;
};

class OddSerialsOnVirtualUnits : public HostileDeviceOnVirtualUnits, public testing::WithParamInterface<SerialCase> { };

TEST_P(OddSerialsOnVirtualUnits, SelectsByTheTextLibusbReads)
{
    const SerialCase& c = GetParam();
    const std::vector<std::string> args{"erase", c.serial};
    const VirtualOutcome got = run_virtual(dir, plain_run(c.units, args));

    UsbScript script;
    script.failed_searches = c.chosen == 0 ? 16 : 0;
    // After a search that gave up, the hint sees units of ours, none with the serial.
    if (c.chosen == 0)
        script.units.assign(c.units.size(), "1");
    const RunTrace want = expected_run(args, nullptr, flasher::libusb_build_values, script);
    ASSERT_FALSE(got.hung);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(got.out, c.out);
    for (std::size_t unit = 1; unit <= c.units.size(); ++unit)
        EXPECT_EQ(bulk_events(got.events[unit - 1]),
                  unit == c.chosen ? bulk_record(want.log) : std::vector<std::string>{})
            << "unit " << unit;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OddSerialsOnVirtualUnits,
    testing::Values(
        SerialCase{
            "serial_of_79_characters", {"serial=" + serial_79}, serial_79, 1, "string desc 79 " + serial_79 + "\n"},
        // libusb keeps 79 characters of a longer string: the 80th is never compared.
        SerialCase{"serial_of_80_characters_matched_by_79",
                   {"serial=" + serial_80},
                   serial_79,
                   1,
                   "string desc 79 " + serial_79 + "\n"},
        SerialCase{"serial_of_126_characters_matched_by_79",
                   {"serial=" + serial_126},
                   serial_126.substr(0, 79),
                   1,
                   "string desc 79 " + serial_126.substr(0, 79) + "\n"},
        SerialCase{"argument_of_80_characters_never_matches",
                   {"serial=" + serial_80},
                   serial_80,
                   0,
                   times(16, "string desc 79 " + serial_79 + "\n")},
        // libusb turns each code unit above 0x7F into '?': that is the text compared.
        SerialCase{"byte_above_0x7f_reads_as_question_mark", {"serial=caf\\xe9"}, "caf?", 1, "string desc 4 caf?\n"},
        // Listed, but gone before it is opened: skipped without a line.
        SerialCase{"unit_gone_before_the_open", {"serial=A1,open=gone", "serial=A1"}, "A1", 2, "string desc 2 A1\n"}),
    [](const testing::TestParamInfo<SerialCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(HostileDeviceOnVirtualUnits, WithoutSerialAUnitGoneBeforeTheOpenLeavesTheListForTheNextSearch)
{
    // libusb drops the vanished unit when its open fails; the next search finds the other.
    const VirtualOutcome got = run_virtual(dir, plain_run({"serial=A1,open=gone", "serial=B2"}, {"erase"}));

    UsbScript script;
    script.failed_searches = 1;
    const RunTrace want = expected_run({"erase"}, nullptr, flasher::libusb_build_values, script);
    ASSERT_FALSE(got.hung);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.events[0], std::vector<std::string>{});
    EXPECT_EQ(bulk_events(got.events[1]), bulk_record(want.log));
}

// A transfer the unit never completes: libusb's timeout for that request ends
// it having moved nothing, and the run ends, or goes on, as for a zero count.
struct HangCase {
    const char* name;
    int at;  // the transfer that hangs
};

class NeverCompletesOnVirtualUnits : public HostileDeviceOnVirtualUnits,
                                     public testing::WithParamInterface<HangCase> { };

TEST_P(NeverCompletesOnVirtualUnits, TimesOutAndEndsAsForAZeroCount)
{
    const HangCase& c = GetParam();
    const Bytes image = reference_image(5);
    const std::string path = write_image(image);
    const VirtualOutcome got = run_virtual(dir, plain_run({"fault=" + std::to_string(c.at) + ":hang"}, {path}));

    UsbScript script;
    script.counts[c.at] = 0;
    const RunTrace want = expected_run({path}, &image, flasher::libusb_build_values, script);
    ASSERT_FALSE(got.hung);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(bulk_events(got.events[0]), record_of(want.log, static_cast<std::size_t>(c.at), "hang"));
}

INSTANTIATE_TEST_SUITE_P(Cases, NeverCompletesOnVirtualUnits,
                         testing::Values(HangCase{"erase", 0}, HangCase{"zero_byte", 2}, HangCase{"page_header", 36},
                                         HangCase{"last_chunk", 101}, HangCase{"trailer", 102}),
                         [](const testing::TestParamInfo<HangCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

TEST_F(HostileDeviceOnVirtualUnits, FourUnitsFlashedAtOnceEachGetItsOwnImage)
{
    const std::vector<std::string> serials{"U1", "U2", "U3", "U4"};
    std::vector<Bytes> images;
    std::string script = "status=0\n";
    for (std::size_t i = 0; i < serials.size(); ++i) {
        images.push_back(reference_image(static_cast<std::uint8_t>(0x40 * i + 1)));
        const std::string image = write_image(images.back(), "image" + std::to_string(i + 1));
        const std::string out = (dir / ("out" + std::to_string(i + 1))).string();
        const std::string err = (dir / ("err" + std::to_string(i + 1))).string();
        script += "\"$0\" " + image + " " + serials[i] + " >" + out + " 2>" + err + " & pid" + std::to_string(i + 1) +
                  "=$!\n";
        // The emulator binds each process's udev monitor socket to a path named
        // after its descriptor number, and processes that start at the same
        // instant race for it: libusb_init then fails. So each process starts
        // once the one before has found its unit; the four flashes still overlap.
        script += "while kill -0 $pid" + std::to_string(i + 1) + " 2>/dev/null && ! grep -q continuing " + err +
                  "; do sleep 0.01; done\n";
    }
    script += "for pid in $pid1 $pid2 $pid3 $pid4; do wait $pid || status=1; done\nexit $status\n";

    std::vector<std::string> units;
    for (const std::string& serial : serials)
        units.push_back("serial=" + serial);
    VirtualRun run = plain_run(units, {});
    run.wrapper = {"/bin/sh", "-c", script};
    const VirtualOutcome got = run_virtual(dir, run);

    ASSERT_FALSE(got.hung);
    EXPECT_EQ(got.status, 0);
    std::string candidates;
    for (std::size_t i = 0; i < serials.size(); ++i) {
        candidates += "string desc 2 " + serials[i] + "\n";
        const std::string path = (dir / ("image" + std::to_string(i + 1))).string();
        const RunTrace want = expected_run({path, serials[i]}, &images[i], flasher::libusb_build_values);
        std::ifstream out(dir / ("out" + std::to_string(i + 1)));
        std::ifstream err(dir / ("err" + std::to_string(i + 1)));
        // Each process reads the serials of the units listed before its own.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), candidates) << serials[i];
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(err), {}), want.err) << serials[i];
        EXPECT_EQ(bulk_events(got.events[i]), bulk_record(want.log)) << serials[i];
    }
}

}  // namespace
