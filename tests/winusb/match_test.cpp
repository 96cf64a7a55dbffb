// Which device instance IDs the WinUSB back-end takes for ours.
#include "usb/winusb/usb_winusb.h"

#include "usb/usb.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

// One row of the table: id and serial go straight to match_device_id, and name becomes the suffix
// of the generated test, so it must be unique and hold only letters, digits and underscores.
struct MatchCase {
    const char* name;
    const char* id;
    const char* serial;  // nullptr: any unit
    bool expected;
};

// An ID matches when both four-digit tokens of a row in the ID table occur in it, in either order,
// and the serial occurs anywhere in the same string. So "D501" and even "2DFF&PID" pass as serials
// of the first unit. An empty serial is found in any ID, yet an empty ID still fails because the
// tokens are absent.
const MatchCase match_cases[] = {
    {"any_unit", "USB\\VID_2DFF&PID_D501\\0123", nullptr, true},
    {"serial_at_the_end", "USB\\VID_2DFF&PID_D501\\0123", "0123", true},
    {"serial_inside_the_product_token", "USB\\VID_2DFF&PID_D501\\0123", "D501", true},
    {"serial_across_both_tokens", "USB\\VID_2DFF&PID_D501\\0123", "2DFF&PID", true},
    {"part_of_the_serial", "USB\\VID_2DFF&PID_D501\\0123", "12", true},
    {"empty_serial", "USB\\VID_2DFF&PID_D501\\0123", "", true},
    {"other_serial", "USB\\VID_2DFF&PID_D501\\0123", "0124", false},
    {"serial_longer_than_the_one_present", "USB\\VID_2DFF&PID_D501\\0123", "01234", false},
    {"serial_in_lower_case", "USB\\VID_2DFF&PID_D501\\AB12", "ab12", false},
    {"tokens_in_lower_case", "USB\\vid_2dff&pid_d501\\0123", nullptr, false},
    {"hex_digits_in_lower_case", "USB\\VID_2dff&PID_d501\\0123", nullptr, false},
    {"tokens_in_either_order", "USB\\PID_D501&VID_2DFF\\0123", nullptr, true},
    {"interface_of_a_composite_device", "USB\\VID_2DFF&PID_D501&MI_00\\6&1A2B&0&0000", nullptr, true},
    {"other_product", "USB\\VID_2DFF&PID_D502\\0123", nullptr, false},
    {"other_vendor", "USB\\VID_2DFE&PID_D501\\0123", nullptr, false},
    {"vendor_token_only", "USB\\VID_2DFF\\0123", nullptr, false},
    {"product_token_only", "USB\\PID_D501\\0123", nullptr, false},
    {"tokens_without_underscore", "USB\\VID2DFF&PIDD501\\0123", nullptr, false},
    {"empty_id", "", nullptr, false},
    {"empty_id_and_serial", "", "", false},
};

class MatchDeviceId : public testing::TestWithParam<MatchCase> { };

TEST_P(MatchDeviceId, FindsTokensAndSerialAnywhereCaseSensitively)
{
    const MatchCase& c = GetParam();
    EXPECT_EQ(usb::match_device_id(c.id, c.serial), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Ids, MatchDeviceId, testing::ValuesIn(match_cases),
                         [](const testing::TestParamInfo<MatchCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

// Every row of the table is accepted, formatted as four upper-case digits.
TEST(MatchDeviceIdTable, AcceptsEveryRowOfUsbIds)
{
    for (const usb::UsbIdPair& row : usb::usb_ids) {
        char id[64];
        // %04X pads with zeros and gives upper-case digits, the form the matcher looks for. A row
        // of 2DFF and D501 makes 25 characters, so 64 bytes leave ample room for the NUL.
        std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X\\SN1", row.vendor, row.product);
        EXPECT_TRUE(usb::match_device_id(id, nullptr)) << id;
        EXPECT_TRUE(usb::match_device_id(id, "SN1")) << id;
    }
}

// IDs with leading zero digits are written with all four: a row of 00AB is
// "VID_00AB", never "VID_AB".
TEST(MatchDeviceIdTable, TokensCarryFourDigitsWhateverTheId)
{
    // The third argument takes the place of the built-in table, so the case does not depend on
    // which units are listed there.
    constexpr std::array<usb::UsbIdPair, 1> short_ids{usb::UsbIdPair{0x00AB, 0x000C}};
    EXPECT_TRUE(usb::match_device_id("USB\\VID_00AB&PID_000C\\SN1", nullptr, short_ids));
    EXPECT_FALSE(usb::match_device_id("USB\\VID_AB&PID_C\\SN1", nullptr, short_ids));
    // Three digits fail as two do: neither VID_0AB nor PID_00C contains the padded token.
    EXPECT_FALSE(usb::match_device_id("USB\\VID_0AB&PID_00C\\SN1", nullptr, short_ids));
}

}  // namespace
