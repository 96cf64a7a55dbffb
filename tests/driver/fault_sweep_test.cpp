// A fault at every write of the reference run, and the device turning up at
// every search attempt: each run must end as the oracle says, sending nothing
// after a checked failure.
#include "tests/support/driver_harness.h"
#include "tests/support/expect_same.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/fresh_dir.h"

#include <gtest/gtest.h>

namespace {

// Runs each test once per set of build values, which the parameter points to.
class FaultSweepOnScriptedUsb : public InFreshDir, public testing::WithParamInterface<const flasher::BuildValues*> {
protected:
    const flasher::BuildValues& values = *GetParam();
};

TEST_P(FaultSweepOnScriptedUsb, EveryWriteEveryFault)
{
    // The fault-free run comes first: driver and oracle must both make the reference writes, or
    // the fault positions below would not match the run. The assertions stop the test before the
    // sweep if they don't.
    const Bytes image = reference_image();
    const std::string path = write_image(image);
    const RunTrace whole = run_driver({path}, values);
    ASSERT_EQ(whole.status, 0);
    ASSERT_EQ(write_lengths(whole.log), reference_lengths());
    ASSERT_EQ(write_lengths(expected_run({path}, &image, values).log), reference_lengths());

    const std::vector<Fault> faults = every_fault();
    // Three faults for each reference write, so a list cut short cannot pass unnoticed.
    ASSERT_EQ(faults.size(), 3u * reference_writes);
    for (const Fault& fault : faults) {
        // Driver and oracle get the same script, so they face the same fault.
        const UsbScript script = oracle_script(fault);
        const RunTrace got = run_driver({path}, values, script);
        const RunTrace want = expected_run({path}, &image, values, script);
        expect_same(got, want, fault_name(fault));
    }
}

TEST_P(FaultSweepOnScriptedUsb, DeviceTurnsUpAtEverySearch)
{
    for (const auto& args : {std::vector<std::string>{"erase"}, std::vector<std::string>{"erase", "all", "B2"}}) {
        // Zero means the first search finds the device.
        for (int failures = 0; failures <= 17; ++failures) {
            UsbScript script;
            script.failed_searches = failures;
            const RunTrace got = run_driver(args, values, script);
            // Erasing takes no image, hence nullptr.
            const RunTrace want = expected_run(args, nullptr, values, script);
            expect_same(got, want, std::to_string(failures));
        }
    }
}

// The name generator puts the build's name in each test's name.
INSTANTIATE_TEST_SUITE_P(Builds, FaultSweepOnScriptedUsb,
                         testing::Values(&flasher::libusb_build_values, &flasher::winusb_build_values),
                         [](const auto& p) { return p.param == &flasher::libusb_build_values ? "libusb" : "winusb"; });

}  // namespace
