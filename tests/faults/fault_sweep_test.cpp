// A fault at every bulk OUT transfer of the reference run, on a virtual unit
// through the real libusb and the real flasher-libusb. The oracle says what
// each run must print, return and send; the unit's record must hold exactly
// those transfers, so nothing goes out after a checked failure.
#include "tests/support/fault_sweep.h"
#include "tests/support/fresh_dir.h"
#include "tests/support/oracle.h"
#include "tests/support/virtual_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Each run pays the 2 s erase pause: shards of this many writes keep every
// test short and let ctest -j spread the sweep.
constexpr int shard_size = 8;

struct Shard {
    FaultKind kind;
    int first;  // the first write index of the shard
};

// The fault in virtual-usb's terms.
std::string unit_fault(const Fault& fault)
{
    const std::string at = std::to_string(fault.write);
    switch (fault.kind) {
    case FaultKind::short_count:
        return "fault=" + at + ":short:" + std::to_string(fault.length - 1);
    case FaultKind::zero_count:
        return "fault=" + at + ":zero";
    case FaultKind::gone:
        return "fault=" + at + "+:gone";
    }
    return "";
}

// What the unit records for each transfer the oracle says goes out.
std::vector<std::string> expected_record(const Log& log, const Fault& fault)
{
    std::vector<std::string> record;
    int index = 0;
    for (const std::string& entry : writes_of(log)) {
        const int length = write_length(entry);
        if (index == fault.write && fault.kind == FaultKind::short_count)
            record.push_back(bulk_event(entry, length - 1, "short"));
        else if (index == fault.write && fault.kind == FaultKind::zero_count)
            record.push_back(bulk_event(entry, 0, "zero"));
        else if (index >= fault.write && fault.kind == FaultKind::gone)
            record.push_back(bulk_event(entry, 0, "gone"));
        else
            record.push_back(bulk_event(entry, length, "ok"));
        ++index;
    }
    return record;
}

class FaultSweepOnVirtualUnits : public InFreshDir, public testing::WithParamInterface<Shard> { };

TEST_P(FaultSweepOnVirtualUnits, EndsAsTheOracleSaysAndSendsNothingMore)
{
    const Shard shard = GetParam();
    const Bytes image = reference_image();
    const std::string path = write_image(image);
    ASSERT_EQ(write_lengths(expected_run({path}, &image, flasher::libusb_build_values).log), reference_lengths());

    for (const Fault& fault : every_fault()) {
        if (fault.kind != shard.kind || fault.write < shard.first || fault.write >= shard.first + shard_size)
            continue;
        const RunTrace want = expected_run({path}, &image, flasher::libusb_build_values, oracle_script(fault));
        const VirtualOutcome got = run_virtual(dir, plain_run({unit_fault(fault)}, {path}));
        const std::string where = fault_name(fault);
        ASSERT_FALSE(got.hung) << where;
        EXPECT_LT(got.status, 128) << where << ": the program crashed";
        EXPECT_EQ(got.status, want.status) << where;
        EXPECT_EQ(got.err, want.err) << where;
        EXPECT_EQ(got.out, "") << where;
        ASSERT_EQ(got.events.size(), 1u) << where;
        EXPECT_EQ(bulk_events(got.events[0]), expected_record(want.log, fault)) << where;
    }
}

std::vector<Shard> shards()
{
    std::vector<Shard> all;
    for (const FaultKind kind : fault_kinds) {
        for (int first = 0; first < reference_writes; first += shard_size)
            all.push_back({kind, first});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Writes, FaultSweepOnVirtualUnits, testing::ValuesIn(shards()),
                         [](const testing::TestParamInfo<Shard>& shard_info) {
                             const int last = std::min(shard_info.param.first + shard_size, reference_writes) - 1;
                             return std::string(kind_name(shard_info.param.kind)) + "_" +
                                    std::to_string(shard_info.param.first) + "_to_" + std::to_string(last);
                         });

}  // namespace
