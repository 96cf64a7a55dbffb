// A fault at every bulk OUT transfer of a three-page run with a trailer, on a
// virtual unit through the real libusb and the real flasher-libusb: a short
// count, a count of zero, and the unit gone from there on. The driver's oracle
// says what each run must print, return and send; the unit's record must hold
// exactly those transfers, so nothing goes out after a checked failure.
#include "tests/support/driver_harness.h"
#include "tests/support/virtual_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Erase, two zero bytes, 3 x 33 page transfers, trailer.
constexpr int reference_writes = 1 + 2 + 3 * 33 + 1;
// Each run pays the 2 s erase pause: shards of this many writes keep every
// test short and let ctest -j spread the sweep.
constexpr int shard_size = 8;

enum class Kind { short_count, zero_count, gone };

struct Shard {
    Kind kind;
    int first;  // the first write index of the shard
};

const char* kind_name(Kind kind)
{
    return kind == Kind::short_count ? "short" : kind == Kind::zero_count ? "zero" : "gone";
}

// The same fault, in virtual-usb's terms and in the oracle's.
std::string unit_fault(Kind kind, int write, int length)
{
    const std::string at = std::to_string(write);
    if (kind == Kind::short_count)
        return "fault=" + at + ":short:" + std::to_string(length - 1);
    return kind == Kind::zero_count ? "fault=" + at + ":zero" : "fault=" + at + "+:gone";
}

UsbScript oracle_fault(Kind kind, int write, int length)
{
    UsbScript script;
    if (kind == Kind::gone)
        script.gone_from = write;
    else
        script.counts[write] = kind == Kind::short_count ? length - 1 : 0;
    return script;
}

// What the unit records for each transfer the oracle says goes out.
std::vector<std::string> expected_record(const Log& log, Kind kind, int write)
{
    std::vector<std::string> record;
    int index = 0;
    for (const std::string& entry : writes_of(log)) {
        const int length = write_length(entry);
        if (index == write && kind == Kind::short_count)
            record.push_back(bulk_event(entry, length - 1, "short"));
        else if (index == write && kind == Kind::zero_count)
            record.push_back(bulk_event(entry, 0, "zero"));
        else if (index >= write && kind == Kind::gone)
            record.push_back(bulk_event(entry, 0, "gone"));
        else
            record.push_back(bulk_event(entry, length, "ok"));
        ++index;
    }
    return record;
}

Bytes reference_image()
{
    Bytes image(11 + 3 * 2048 + 16);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return image;
}

class VirtualFaultSweep : public InFreshDir, public testing::WithParamInterface<Shard> {};

TEST_P(VirtualFaultSweep, EndsAsTheOracleSaysAndSendsNothingMore)
{
    const Shard shard = GetParam();
    const Bytes image = reference_image();
    const std::string path = temp_file(image);
    const std::vector<int> lengths = write_lengths(expected_run({path}, &image, libusb_build_values).log);
    ASSERT_EQ(lengths.size(), std::size_t{reference_writes});

    const int last = std::min(shard.first + shard_size, reference_writes);
    for (int write = shard.first; write < last; ++write) {
        const int length = lengths[static_cast<std::size_t>(write)];
        const Outcome want = expected_run({path}, &image, libusb_build_values, oracle_fault(shard.kind, write, length));
        const VirtualOutcome got = run_virtual(dir, plain_run({unit_fault(shard.kind, write, length)}, {path}));
        const std::string where = std::string(kind_name(shard.kind)) + " at write " + std::to_string(write);
        ASSERT_FALSE(got.hung) << where;
        EXPECT_LT(got.status, 128) << where << ": the program crashed";
        EXPECT_EQ(got.status, want.status) << where;
        EXPECT_EQ(got.err, want.err) << where;
        EXPECT_EQ(got.out, "") << where;
        ASSERT_EQ(got.events.size(), 1u) << where;
        EXPECT_EQ(bulk_events(got.events[0]), expected_record(want.log, shard.kind, write)) << where;
    }
    std::filesystem::remove(path);
}

std::vector<Shard> shards()
{
    std::vector<Shard> all;
    for (const Kind kind : {Kind::short_count, Kind::zero_count, Kind::gone}) {
        for (int first = 0; first < reference_writes; first += shard_size)
            all.push_back({kind, first});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Writes, VirtualFaultSweep, testing::ValuesIn(shards()), [](const testing::TestParamInfo<Shard>& shard_info) {
    const int last = std::min(shard_info.param.first + shard_size, reference_writes) - 1;
    return std::string(kind_name(shard_info.param.kind)) + "_" + std::to_string(shard_info.param.first) + "_to_" +
           std::to_string(last);
});

} // namespace
