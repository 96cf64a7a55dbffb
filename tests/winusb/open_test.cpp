// The WinUSB back-end's search: the device set, the walk, the path it builds
// from the chosen ID, and what it opens and closes.
#include "tests/winusb/windows_standin/script.h"

#include "usb/usb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using standin::Device;
using standin::record;
using standin::Script;

const std::string ours = "USB\\VID_2DFF&PID_D501\\0123";
// The path CreateFileA must receive for the ID above: the device prefix, the ID with each
// backslash turned into #, then another # and the GUID in braces.
const std::string ours_path = "\\\\.\\USB#VID_2DFF&PID_D501#0123#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
const std::string second = "USB\\VID_2DFF&PID_D501\\0456";
const std::string second_path = "\\\\.\\USB#VID_2DFF&PID_D501#0456#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
const std::string lettered = "USB\\VID_2DFF&PID_D501\\AB12";
const std::string lettered_path = "\\\\.\\USB#VID_2DFF&PID_D501#AB12#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
const std::string hub = "USB\\ROOT_HUB30\\4&2D4B6E2&0&0";
const std::string other = "USB\\VID_046D&PID_C52B\\5&1E2A&0&1";

// Every path that the search could pick opens, so the search alone decides.
Script with_devices(std::vector<Device> devices)
{
    Script script;
    script.devices = std::move(devices);
    // All three are openable whichever devices a case lists, so a search that picks the wrong unit
    // still opens it and shows up as a wrong path rather than as a failed open.
    for (const std::string& path : {ours_path, second_path, lettered_path})
        script.openable.insert(path);
    return script;
}

// Reads the calls recorded since the last reset, in order. Attempts that failed are among them,
// which lets the path tests below compare a path that never opens.
std::vector<std::string> opened_paths()
{
    std::vector<std::string> paths;
    for (const standin::CreateFileCall& call : record().opens)
        paths.push_back(call.path);
    return paths;
}

// serial and port go to open_usb as they stand, nullptr meaning no restriction. A row that gives
// no port leaves the last member at its default.
struct SearchCase {
    const char* name;
    std::vector<Device> devices;
    const char* serial;
    std::string chosen;  // the path opened; empty: none
    std::size_t walked;  // devices enumerated before the walk stopped
    const char* port = nullptr;
};

// The walked count tells where the search stopped: in by_serial the first unit is rejected and the
// second taken, so 2; in serial_inside_the_ids_takes_the_first, D501 is already in the first ID,
// so 1. A search without a match walks the whole list.
const SearchCase search_cases[] = {
    {"one_unit", {{ours}}, nullptr, ours_path, 1},
    {"first_of_two_units", {{ours}, {second}}, nullptr, ours_path, 1},
    {"behind_other_devices", {{hub}, {other}, {second}}, nullptr, second_path, 3},
    {"by_serial", {{ours}, {second}}, "0456", second_path, 2},
    {"serial_inside_the_ids_takes_the_first", {{second}, {ours}}, "D501", second_path, 1},
    {"empty_serial_takes_the_first", {{second}, {ours}}, "", second_path, 1},
    {"serial_in_lower_case", {{lettered}}, "ab12", "", 1},
    {"serial_in_upper_case", {{lettered}}, "AB12", lettered_path, 1},
    {"unreadable_id_is_skipped", {{ours, false}, {second}}, nullptr, second_path, 2},
    {"only_unreadable_ids", {{ours, false}, {second, false}}, nullptr, "", 2},
    {"no_unit_among_others", {{hub}, {other}}, nullptr, "", 2},
    {"serial_of_no_unit", {{ours}, {second}}, "0789", "", 2},
    {"no_device_at_all", {}, nullptr, "", 0},
    // A port is an instance ID, matched whole and ignoring case; a serial must match too.
    {"port_picks_the_second", {{ours}, {second}}, nullptr, second_path, 2, "USB\\VID_2DFF&PID_D501\\0456"},
    {"port_in_lower_case", {{ours}, {lettered}}, nullptr, lettered_path, 2, "usb\\vid_2dff&pid_d501\\ab12"},
    {"port_with_its_serial", {{ours}, {second}}, "0456", second_path, 2, "USB\\VID_2DFF&PID_D501\\0456"},
    {"port_with_another_serial", {{ours}, {second}}, "0123", "", 2, "USB\\VID_2DFF&PID_D501\\0456"},
    {"port_of_no_device", {{ours}, {second}}, nullptr, "", 2, "USB\\VID_2DFF&PID_D501\\0789"},
    {"port_cut_short", {{ours}, {second}}, nullptr, "", 2, "USB\\VID_2DFF&PID_D501\\04"},
    {"port_longer_than_the_id", {{ours}, {second}}, nullptr, "", 2, "USB\\VID_2DFF&PID_D501\\04567"},
    {"port_of_another_device", {{other}, {ours}}, nullptr, "", 2, "USB\\VID_046D&PID_C52B\\5&1E2A&0&1"},
};

class SearchOnWinusbStandin : public testing::TestWithParam<SearchCase> { };

TEST_P(SearchOnWinusbStandin, OpensTheFirstMatchInEnumerationOrder)
{
    const SearchCase& c = GetParam();
    standin::reset(with_devices(c.devices));
    testing::internal::CaptureStderr();
    usb::UsbConnection* connection = usb::open_usb(c.serial, c.port);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(connection != nullptr, !c.chosen.empty());
    EXPECT_EQ(opened_paths(), c.chosen.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.chosen});
    // The walk stops at the match, or at the first index the set refuses.
    std::vector<DWORD> indices;
    // A match at the second device gives indices 0 and 1. Without a match one more index is asked
    // for, the one that ends the walk: two devices give 0, 1 and 2, and an empty set gives 0
    // alone.
    for (DWORD i = 0; i < c.walked + (c.chosen.empty() ? 1 : 0); ++i)
        indices.push_back(i);
    EXPECT_EQ(record().enumerated, indices);
    EXPECT_EQ(record().destroyed, std::vector<HDEVINFO>{standin::device_set()});
    // A found unit keeps its file open for the connection, and a search without a match opened
    // none, so nothing is closed either way.
    EXPECT_EQ(record().closed, std::vector<HANDLE>{});
}

INSTANTIATE_TEST_SUITE_P(Devices, SearchOnWinusbStandin, testing::ValuesIn(search_cases),
                         [](const testing::TestParamInfo<SearchCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

TEST(SearchCallsOnWinusbStandin, AsksForThePresentUsbDevicesOfTheLocalMachine)
{
    standin::reset(with_devices({{hub}, {ours}}));
    ASSERT_NE(usb::open_usb(nullptr), nullptr);

    ASSERT_EQ(record().class_devs.size(), 1u);
    const standin::ClassDevsCall& call = record().class_devs[0];
    // With no class GUID, DIGCF_ALLCLASSES is what makes SetupAPI take devices of every setup
    // class; the enumerator string narrows them to USB, and DIGCF_PRESENT leaves out units that
    // are unplugged.
    EXPECT_EQ(call.class_guid, nullptr);
    EXPECT_EQ(call.enumerator, "USB");
    EXPECT_EQ(call.parent, nullptr);
    EXPECT_EQ(call.flags, 6u);  // DIGCF_PRESENT | DIGCF_ALLCLASSES
    EXPECT_EQ(call.set, nullptr);
    EXPECT_EQ(call.machine, nullptr);
    EXPECT_EQ(call.reserved, nullptr);

    ASSERT_EQ(record().id_reads.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(record().id_reads[i].device, i + 1);  // the DevInst the walk gave
        EXPECT_EQ(record().id_reads[i].length, 256u);
        EXPECT_EQ(record().id_reads[i].flags, 0u);
    }
}

TEST(SearchCallsOnWinusbStandin, OpensTheInterfaceForReadAndWriteOverlapped)
{
    standin::reset(with_devices({{ours}}));
    ASSERT_NE(usb::open_usb(nullptr), nullptr);

    ASSERT_EQ(record().opens.size(), 1u);
    const standin::CreateFileCall& call = record().opens[0];
    EXPECT_EQ(call.access, 0xC0000000u);  // GENERIC_READ | GENERIC_WRITE
    EXPECT_EQ(call.share, 3u);            // FILE_SHARE_READ | FILE_SHARE_WRITE
    EXPECT_EQ(call.security, nullptr);
    EXPECT_EQ(call.disposition, 3u);     // OPEN_EXISTING
    // WinUsb_Initialize requires a handle opened with FILE_FLAG_OVERLAPPED, so losing that bit
    // would break the open on real Windows.
    EXPECT_EQ(call.flags, 0x40000080u);  // FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL
    EXPECT_EQ(call.template_file, nullptr);
    // WinUSB gets the handle that CreateFileA gave, which stays open.
    EXPECT_EQ(record().initialized, std::vector<HANDLE>{standin::file_handle(0)});
    EXPECT_EQ(record().closed, std::vector<HANDLE>{});
}

TEST(SearchCallsOnWinusbStandin, EachSearchIsFreshAndReleasesItsSet)
{
    // A device that is not ours makes each search fail after reading one ID, so three searches
    // must leave three sets built, three destroyed and three IDs read. A set or ID kept from an
    // earlier search would lower the counts.
    standin::reset(with_devices({{other}}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(usb::open_usb(nullptr), nullptr);
    EXPECT_EQ(record().class_devs.size(), 3u);
    EXPECT_EQ(record().destroyed, std::vector<HDEVINFO>(3, standin::device_set()));
    EXPECT_EQ(record().id_reads.size(), 3u);
}

// Makes an ID of exactly length characters that still matches ours: a head of 22 and sevens for
// the rest, so 212 gives 190 sevens. length must be at least 22, since the subtraction is unsigned
// and would wrap.
std::string long_id(std::size_t length)
{
    const std::string head = "USB\\VID_2DFF&PID_D501\\";
    return head + std::string(length - head.size(), '7');
}

const std::string guid_suffix = "#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";

struct PathCase {
    const char* name;
    std::string id;
    std::string path;
};

// The two replace calls turn the backslashes at positions 3 and 21 into #. With an ID of 213 the
// whole path is 256 long, so the cut to 255 drops just the closing brace; with 255 the prefix and
// ID alone make 259, so the last four sevens and the whole GUID are lost.
const PathCase path_cases[] = {
    {"serial_number", ours, ours_path},
    {"every_backslash", "USB\\VID_2DFF&PID_D501&MI_00\\6&1A2B3C&0&0000",
     "\\\\.\\USB#VID_2DFF&PID_D501&MI_00#6&1A2B3C&0&0000" + guid_suffix},
    // 4 + 212 + 39 characters fill the 256-byte buffer with its NUL.
    {"longest_that_fits", long_id(212), "\\\\.\\" + long_id(212).replace(3, 1, "#").replace(21, 1, "#") + guid_suffix},
    {"one_too_long", long_id(213),
     ("\\\\.\\" + long_id(213).replace(3, 1, "#").replace(21, 1, "#") + guid_suffix).substr(0, 255)},
    {"longest_id", long_id(255), ("\\\\.\\" + long_id(255).replace(3, 1, "#").replace(21, 1, "#")).substr(0, 255)},
};

class InterfacePath : public testing::TestWithParam<PathCase> { };

TEST_P(InterfacePath, IsTheIdWithHashesAndTheUsbDeviceGuidCutTo255)
{
    const PathCase& c = GetParam();
    Script script;
    script.devices = {{c.id}};
    standin::reset(script);
    EXPECT_EQ(usb::open_usb(nullptr), nullptr);  // no path opens in this script
    EXPECT_EQ(opened_paths(), std::vector<std::string>{c.path});
}

INSTANTIATE_TEST_SUITE_P(Ids, InterfacePath, testing::ValuesIn(path_cases),
                         [](const testing::TestParamInfo<PathCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

TEST(FailedOpenOnWinusbStandin, ClosesTheFileWhenWinUsbRefusesIt)
{
    Script script = with_devices({{ours}});
    // The path opens and only the WinUSB step fails, which leaves the search holding a file that
    // no connection will own. It must close that file exactly once, or each retry would leak a
    // handle.
    script.initialize_fails = true;
    standin::reset(script);
    EXPECT_EQ(usb::open_usb(nullptr), nullptr);
    EXPECT_EQ(record().initialized, std::vector<HANDLE>{standin::file_handle(0)});
    EXPECT_EQ(record().closed, std::vector<HANDLE>{standin::file_handle(0)});
}

TEST(FailedOpenOnWinusbStandin, ClosesNothingWhenThePathDoesNotOpen)
{
    Script script;
    script.devices = {{ours}};
    standin::reset(script);
    EXPECT_EQ(usb::open_usb(nullptr), nullptr);
    // WinUSB is handed the result of the failed CreateFileA, and that value must not be closed, as
    // no file stands behind it.
    EXPECT_EQ(record().initialized, std::vector<HANDLE>{INVALID_HANDLE_VALUE});
    EXPECT_EQ(record().closed, std::vector<HANDLE>{});
}

TEST(FailedOpenOnWinusbStandin, CommitsToTheFirstMatchOnEveryRetry)
{
    Script script;
    script.devices = {{ours}, {second}};
    // Only the second unit can be opened, yet the ID match alone settles the choice: each of the
    // three calls tries the first unit's path again and returns nullptr without falling back to
    // the second.
    script.openable = {second_path};
    standin::reset(script);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(usb::open_usb(nullptr), nullptr);
    EXPECT_EQ(opened_paths(), std::vector<std::string>(3, ours_path));
}

TEST(FailedOpenOnWinusbStandin, SaysSoWhenTheDeviceSetCannotBeBuilt)
{
    Script script = with_devices({{ours}});
    script.set_fails = true;
    standin::reset(script);
    testing::internal::CaptureStderr();
    EXPECT_EQ(usb::open_usb(nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "get classdev failed\n");
    EXPECT_TRUE(record().enumerated.empty());
    // No set came into being, so there is none to destroy, and neither the walk nor the open may
    // be reached.
    EXPECT_TRUE(record().destroyed.empty());
    EXPECT_TRUE(record().opens.empty());
}

}  // namespace
