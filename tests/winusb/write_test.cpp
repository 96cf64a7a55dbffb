// The WinUSB back-end's transfers: pipe 0x02, no OVERLAPPED, the moved count,
// and the pipe timeout set whenever it changes.
#include "tests/winusb/windows_standin/script.h"

#include "usb/usb.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

using standin::record;

const std::string ours_path = "\\\\.\\USB#VID_2DFF&PID_D501#0123#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";

// Opens the one unit; `script` says what goes wrong after that. The caller
// asserts the connection before using it.
usb::UsbConnection* open_with(standin::Script script)
{
    script.devices = {{"USB\\VID_2DFF&PID_D501\\0123"}};
    script.openable = {ours_path};
    standin::reset(script);
    return usb::open_usb(nullptr);
}

TEST(WriteOnWinusbStandin, SendsTheBytesOnPipe2SynchronouslyThroughTheInterfaceOpened)
{
    usb::UsbConnection* connection = open_with({});
    ASSERT_NE(connection, nullptr);
    const std::array<std::uint8_t, 3> data{0xE4, 0x01, 0x02};
    EXPECT_EQ(usb::write_usb(*connection, data, 1000), 3);

    ASSERT_EQ(record().writes.size(), 1u);
    const standin::WriteCall& call = record().writes[0];
    EXPECT_EQ(call.interface_handle, standin::interface_handle(0));
    EXPECT_EQ(call.pipe, 0x02);
    EXPECT_EQ(call.data, std::vector<std::uint8_t>(data.begin(), data.end()));
    EXPECT_EQ(call.overlapped, nullptr);
}

struct FaultCase {
    const char* name;
    std::optional<ULONG> moved;  // what the failing call reports; none: it leaves the count alone
    int expected;
};

const FaultCase fault_cases[] = {
    {"moves_nothing", 0, 0},
    {"moves_part", 40, 40},
    {"leaves_the_count_alone", std::nullopt, 0},
};

class WriteFaultOnWinusbStandin : public testing::TestWithParam<FaultCase> { };

// Only the count matters; a fault after a whole write never reports that write's count.
TEST_P(WriteFaultOnWinusbStandin, ReturnsWhatTheFailedTransferMoved)
{
    const FaultCase& c = GetParam();
    standin::Script script;
    script.write_faults[1] = {c.moved};
    usb::UsbConnection* connection = open_with(script);
    ASSERT_NE(connection, nullptr);
    const std::array<std::uint8_t, 64> chunk{};
    EXPECT_EQ(usb::write_usb(*connection, chunk, 1000), 64);
    EXPECT_EQ(usb::write_usb(*connection, chunk, 1000), c.expected);
    EXPECT_EQ(usb::write_usb(*connection, chunk, 1000), 64);
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteFaultOnWinusbStandin, testing::ValuesIn(fault_cases),
                         [](const testing::TestParamInfo<FaultCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

struct TimeoutCase {
    const char* name;
    std::vector<unsigned> timeouts;  // of successive writes
    bool policy_fails;
    std::vector<ULONG> set;  // PIPE_TRANSFER_TIMEOUT values asked for, in order
};

const TimeoutCase timeout_cases[] = {
    {"set_before_the_first_write", {1000}, false, {1000}},
    {"not_set_again_while_unchanged", {1000, 1000, 1000}, false, {1000}},
    {"set_at_each_change", {5000, 10000, 10000, 1000, 1000, 10000}, false, {5000, 10000, 1000, 10000}},
    {"tried_again_after_a_refusal", {1000, 1000}, true, {1000, 1000}},
};

class PipeTimeoutOnWinusbStandin : public testing::TestWithParam<TimeoutCase> { };

TEST_P(PipeTimeoutOnWinusbStandin, FollowsTheTimeoutOfEachWrite)
{
    const TimeoutCase& c = GetParam();
    standin::Script script;
    script.policy_fails = c.policy_fails;
    usb::UsbConnection* connection = open_with(script);
    ASSERT_NE(connection, nullptr);
    const std::array<std::uint8_t, 1> data{0};
    for (unsigned timeout : c.timeouts)
        EXPECT_EQ(usb::write_usb(*connection, data, timeout), 1);

    std::vector<ULONG> values;
    for (const standin::PolicyCall& call : record().policies) {
        EXPECT_EQ(call.interface_handle, standin::interface_handle(0));
        EXPECT_EQ(call.pipe, 0x02);
        EXPECT_EQ(call.policy, 0x03u);  // PIPE_TRANSFER_TIMEOUT
        EXPECT_EQ(call.length, 4u);     // a ULONG
        values.push_back(call.value);
    }
    EXPECT_EQ(values, c.set);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, PipeTimeoutOnWinusbStandin, testing::ValuesIn(timeout_cases),
                         [](const testing::TestParamInfo<TimeoutCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

// The timeout set on one device's pipe says nothing about the next device's.
TEST(PipeTimeoutAfterReopenOnWinusbStandin, IsSetAgainOnTheNewInterface)
{
    usb::UsbConnection* first = open_with({});
    ASSERT_NE(first, nullptr);
    const std::array<std::uint8_t, 1> data{0};
    usb::write_usb(*first, data, 1000);
    usb::UsbConnection* second = open_with({});
    ASSERT_NE(second, nullptr);
    usb::write_usb(*second, data, 1000);
    ASSERT_EQ(record().policies.size(), 1u);
    EXPECT_EQ(record().policies[0].value, 1000u);
}

}  // namespace
