// A fault at every write of a reference run, and the device turning up at every
// search attempt: each run must end as the oracle says, sending nothing after a
// checked failure.
#include "tests/support/driver_harness.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Three pages and a trailer: erase, two zero bytes, 3 x 33 page writes, trailer.
constexpr int reference_writes = 1 + 2 + 3 * 33 + 1;

struct Fault {
    const char* name;
    UsbScript (*at)(int write, int length);
};

const Fault faults[] = {
    {"short count", [](int write, int length) { UsbScript s; s.counts[write] = length - 1; return s; }},
    {"zero count", [](int write, int) { UsbScript s; s.counts[write] = 0; return s; }},
    {"device gone", [](int write, int) { UsbScript s; s.gone_from = write; return s; }},
};

class FaultSweep : public testing::TestWithParam<const BuildValues*> {};

TEST_P(FaultSweep, EveryWriteEveryFault)
{
    Bytes image(11 + 3 * 2048 + 16);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const std::string path = temp_file(image);

    const Outcome whole = run_driver({path}, *GetParam());
    ASSERT_EQ(whole.status, 0);
    ASSERT_EQ(writes_of(whole.log).size(), std::size_t{reference_writes});
    const std::vector<int> lengths = write_lengths(expected_run({path}, &image, *GetParam()).log);
    ASSERT_EQ(lengths.size(), std::size_t{reference_writes});

    int cases = 0;
    for (const Fault& fault : faults) {
        for (int write = 0; write < reference_writes; ++write) {
            const UsbScript script = fault.at(write, lengths[static_cast<std::size_t>(write)]);
            const Outcome got = run_driver({path}, *GetParam(), script);
            const Outcome want = expected_run({path}, &image, *GetParam(), script);
            EXPECT_EQ(got.status, want.status) << fault.name << " at write " << write;
            EXPECT_EQ(got.err, want.err) << fault.name << " at write " << write;
            EXPECT_EQ(got.log, want.log) << fault.name << " at write " << write;
            ++cases;
        }
    }
    EXPECT_EQ(cases, 3 * reference_writes);
    std::remove(path.c_str());
}

TEST_P(FaultSweep, DeviceTurnsUpAtEverySearch)
{
    for (const auto& args : {std::vector<std::string>{"erase"}, std::vector<std::string>{"erase", "all", "B2"}}) {
        for (int failures = 0; failures <= 17; ++failures) {
            UsbScript script;
            script.failed_searches = failures;
            const Outcome got = run_driver(args, *GetParam(), script);
            const Outcome want = expected_run(args, nullptr, *GetParam(), script);
            EXPECT_EQ(got.status, want.status) << failures;
            EXPECT_EQ(got.err, want.err) << failures;
            EXPECT_EQ(got.log, want.log) << failures;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, FaultSweep, testing::Values(&libusb_build_values, &winusb_build_values),
                         [](const auto& p) { return p.param == &libusb_build_values ? "libusb" : "winusb"; });

} // namespace
