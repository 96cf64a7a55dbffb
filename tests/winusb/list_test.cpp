// The WinUSB back-end's listing and count: which units it shows, in which
// state, what it opens to learn that and that it lets all of it go again.
#include "flasher/listing.h"
#include "tests/winusb/windows_standin/script.h"

#include "usb/usb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

using standin::Device;
using standin::record;
using standin::Script;

const std::string ours = "USB\\VID_2DFF&PID_D501\\0123";
const std::string second = "USB\\VID_2DFF&PID_D501\\0456";
const std::string lettered = "USB\\VID_2DFF&PID_D501\\AB12";
const std::string hostile = "USB\\VID_2DFF&PID_D501\\A\x01\t\x7f\xe9~";
const std::string composite = "USB\\VID_2DFF&PID_D501&MI_00\\6&1A2B&0&0000";
const std::string hub = "USB\\ROOT_HUB30\\4&2D4B6E2&0&0";
const std::string other = "USB\\VID_046D&PID_C52B\\5&1E2A&0&1";

std::string path_of(std::string id)
{
    std::replace(id.begin(), id.end(), '\\', '#');
    return "\\\\.\\" + id + "#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
}

// Every unit of ours opens unless the case says otherwise.
struct Bus {
    std::vector<Device> devices;
    std::vector<std::pair<std::string, DWORD>> refused = {};  // by ID: CreateFileA's error
    std::vector<std::string> unbound = {};                    // by ID: bound to another driver
};

Script script_of(const Bus& bus)
{
    Script script;
    script.devices = bus.devices;
    for (const Device& device : bus.devices)
        script.openable.insert(path_of(device.id));
    for (const auto& [id, error] : bus.refused) {
        script.openable.erase(path_of(id));
        script.refused[path_of(id)] = error;
    }
    for (const std::string& id : bus.unbound)
        script.unbound.insert(path_of(id));
    return script;
}

struct Row {
    std::string location;
    std::string serial;
    std::string state;

    bool operator==(const Row&) const = default;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.location << " | " << row.serial << " | " << row.state;
}

struct ListCase {
    const char* name;
    Bus bus;
    std::vector<Row> rows;
    std::vector<std::string> unopened = {};  // by ID: listed units judged without opening them
};

// A device whose function driver is another service, and one with none.
Device on_service(const std::string& id, std::optional<std::wstring> service, ULONG problem = 0)
{
    Device device{id, true, 0, problem};
    device.service = std::move(service);
    return device;
}

const ListCase list_cases[] = {
    {"ours_among_other_devices", {{{hub}, {ours}, {other}}}, {{ours, "0123", "ready"}}},
    {"two_units_in_enumeration_order",
     {{{second}, {hub}, {ours}}},
     {{second, "0456", "ready"}, {ours, "0123", "ready"}}},
    {"not_bound_to_winusb",
     {{{ours}, {second}}, {}, {ours}},
     {{ours, "0123", "not bound to WinUSB"}, {second, "0456", "ready"}}},
    {"held_by_another_program",
     {{{ours}, {second}}, {{ours, ERROR_ACCESS_DENIED}}},
     {{ours, "0123", "busy"}, {second, "0456", "ready"}}},
    {"sharing_violation_is_busy", {{{ours}}, {{ours, ERROR_SHARING_VIOLATION}}}, {{ours, "0123", "busy"}}},
    {"device_busy_is_busy", {{{ours}}, {{ours, ERROR_BUSY}}}, {{ours, "0123", "busy"}}},
    {"path_that_does_not_open", {{{ours}}, {{ours, ERROR_FILE_NOT_FOUND}}}, {{ours, "0123", "error 2"}}},
    {"other_error_by_number", {{{ours}}, {{ours, 1167}}}, {{ours, "0123", "error 1167"}}},
    // Windows tells a device without a driver by its node's problem; it has no interface to open.
    {"no_driver_installed",
     {{{ours, true, 0, CM_PROB_FAILED_INSTALL}, {second}}, {{ours, ERROR_FILE_NOT_FOUND}}},
     {{ours, "0123", "no driver installed"}, {second, "0456", "ready"}}},
    {"never_configured_has_no_driver",
     {{{ours, true, 0, CM_PROB_NOT_CONFIGURED}}, {{ours, ERROR_FILE_NOT_FOUND}}},
     {{ours, "0123", "no driver installed"}}},
    {"another_problem_is_the_error",
     {{{ours, true, 0, 10}}, {{ours, ERROR_FILE_NOT_FOUND}}},
     {{ours, "0123", "error 2"}}},
    // Windows names the unit's function driver: another service is another
    // driver, whatever its interface would do; WinUSB's name in any case is WinUSB.
    {"another_service_is_not_bound",
     {{on_service(ours, L"usbccgp"), on_service(second, L"HidUsb")}},
     {{ours, "0123", "not bound to WinUSB"}, {second, "0456", "not bound to WinUSB"}},
     {ours, second}},
    {"winusb_service_in_any_case",
     {{on_service(ours, L"winusb"), on_service(second, L"WINUSB")}},
     {{ours, "0123", "ready"}, {second, "0456", "ready"}}},
    // Without a service named, WinUSB's refusal or the node's problem decides.
    {"no_service_and_no_driver_installed",
     {{on_service(ours, std::nullopt, CM_PROB_FAILED_INSTALL)}, {{ours, ERROR_FILE_NOT_FOUND}}},
     {{ours, "0123", "no driver installed"}}},
    {"no_service_and_refused_by_winusb",
     {{on_service(ours, std::nullopt), on_service(second, L"")}, {}, {ours, second}},
     {{ours, "0123", "not bound to WinUSB"}, {second, "0456", "not bound to WinUSB"}}},
    {"no_service_and_taken_by_winusb", {{on_service(ours, std::nullopt)}}, {{ours, "0123", "ready"}}},
    {"unreadable_id_is_skipped", {{{ours, false}, {second}}}, {{second, "0456", "ready"}}},
    {"serial_escaped", {{{hostile}}}, {{hostile, "A\\x01\\x09\\x7f\\xe9~", "ready"}}},
    {"serial_is_the_last_part_of_the_id",
     {{{composite}, {lettered}}},
     {{composite, "6&1A2B&0&0000", "ready"}, {lettered, "AB12", "ready"}}},
    {"no_unit_among_other_devices", {{{hub}, {other}}}, {}},
    {"no_device_at_all", {}, {}},
};

class ListOnWinusbStandin : public testing::TestWithParam<ListCase> { };

TEST_P(ListOnWinusbStandin, ShowsEachUnitAndLetsGoOfWhatItOpened)
{
    const ListCase& c = GetParam();
    standin::reset(script_of(c.bus));
    std::array<usb::UsbUnit, 8> units{};
    testing::internal::CaptureStderr();
    const int count = usb::list_usb(units);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ASSERT_EQ(count, static_cast<int>(c.rows.size()));
    std::vector<Row> rows;
    for (int i = 0; i < count; ++i) {
        const usb::UsbUnit& unit = units[static_cast<std::size_t>(i)];
        rows.push_back({unit.location.data(), unit.serial.data(), flasher::state_text(unit)});
        EXPECT_EQ(unit.ids.vendor, 0x2DFF);
        EXPECT_EQ(unit.ids.product, 0xD501);
    }
    EXPECT_EQ(rows, c.rows);

    // Each unit's service was asked for once, and its interface tried once
    // unless the service told, in listing order, and nothing else.
    std::vector<std::string> tried;
    for (const standin::CreateFileCall& call : record().opens)
        tried.push_back(call.path);
    std::vector<std::string> listed;
    for (const Row& row : c.rows) {
        if (std::find(c.unopened.begin(), c.unopened.end(), row.location) == c.unopened.end())
            listed.push_back(path_of(row.location));
    }
    EXPECT_EQ(tried, listed);
    std::vector<DEVINST> asked;
    for (const standin::PropertyRead& read : record().property_reads) {
        EXPECT_EQ(read.property, CM_DRP_SERVICE);
        EXPECT_EQ(read.flags, 0u);
        asked.push_back(read.device);
    }
    std::vector<DEVINST> nodes;
    for (const Row& row : c.rows) {
        for (std::size_t i = 0; i < c.bus.devices.size(); ++i) {
            if (c.bus.devices[i].id == row.location)
                nodes.push_back(static_cast<DEVINST>(i + 1));
        }
    }
    EXPECT_EQ(asked, nodes);
    // WinUSB saw only files that opened; every file and interface was let go.
    EXPECT_EQ(record().initialized, record().files);
    std::vector<HANDLE> closed = record().closed;
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, record().files);
    EXPECT_EQ(record().freed, record().interfaces);
    EXPECT_TRUE(record().writes.empty());
    EXPECT_TRUE(record().policies.empty());
    EXPECT_EQ(record().destroyed, std::vector<HDEVINFO>{standin::device_set()});
}

INSTANTIATE_TEST_SUITE_P(Buses, ListOnWinusbStandin, testing::ValuesIn(list_cases),
                         [](const testing::TestParamInfo<ListCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

TEST(ListLimitsOnWinusbStandin, CountsEveryUnitButFillsOnlyTheSpaceGiven)
{
    standin::reset(script_of({{{ours}, {second}, {lettered}}}));
    std::array<usb::UsbUnit, 2> units{};
    EXPECT_EQ(usb::list_usb(units), 3);
    EXPECT_STREQ(units[0].location.data(), ours.c_str());
    EXPECT_STREQ(units[1].location.data(), second.c_str());
    // The unit past the end of the array is not opened either.
    EXPECT_EQ(record().opens.size(), 2u);
}

TEST(ListLimitsOnWinusbStandin, SaysSoWhenTheDeviceSetCannotBeBuilt)
{
    Script script = script_of({{{ours}}});
    script.set_fails = true;
    standin::reset(script);
    std::array<usb::UsbUnit, 2> units{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(usb::list_usb(units), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "get classdev failed\n");
    EXPECT_TRUE(record().opens.empty());
    EXPECT_TRUE(record().destroyed.empty());
}

struct CountCase {
    const char* serial;
    int count;
};

// The serial is found anywhere in the instance ID, case-sensitively, as the
// search finds it: one inside the IDs' tokens counts every unit.
const CountCase count_cases[] = {
    {nullptr, 3}, {"D501", 3}, {"", 3},     {"1", 3},    {"\\0", 2},
    {"0456", 1},  {"AB12", 1}, {"ab12", 0}, {"0789", 0}, {"C52B", 0},
};

TEST(CountOnWinusbStandin, FollowsTheSearchRuleWithoutOpeningAnything)
{
    standin::reset(
        script_of({{{hub}, {ours}, {other}, {second}, {lettered}, {"USB\\VID_2DFF&PID_D501\\0999", false}}}));
    for (const CountCase& c : count_cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(usb::count_usb(c.serial), c.count) << (c.serial ? c.serial : "any unit");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_TRUE(record().opens.empty());
    EXPECT_EQ(record().destroyed.size(), std::size(count_cases));
}

// The search after it says so, once per attempt.
TEST(CountOnWinusbStandin, IsZeroAndQuietWhenTheDeviceSetCannotBeBuilt)
{
    Script script = script_of({{{ours}, {second}}});
    script.set_fails = true;
    standin::reset(script);
    testing::internal::CaptureStderr();
    EXPECT_EQ(usb::count_usb(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A station polls again and again, handing in the units it has taken: a unit
// plugged in between two polls is found and opened to learn its state by the
// next poll, while the units already known are listed without being opened.
TEST(PollsAgain, FindsUnitsArrivingBetweenPollsAndOpensOnlyThose)
{
    Bus bus{{{ours}, {second, true, 1}, {lettered, true, 3}}, {{second, ERROR_ACCESS_DENIED}}};
    standin::reset(script_of(bus));
    std::vector<usb::UsbUnit> known;
    std::vector<std::vector<Row>> polls;
    std::vector<std::vector<std::string>> opened;
    for (int pass = 0; pass < 4; ++pass) {
        const std::size_t opens_before = record().opens.size();
        std::array<usb::UsbUnit, 8> units{};
        const int count = usb::list_usb(units, known);
        ASSERT_GE(count, 0);
        std::vector<Row> rows;
        for (int i = 0; i < count; ++i) {
            const usb::UsbUnit& unit = units[static_cast<std::size_t>(i)];
            rows.push_back({unit.location.data(), unit.serial.data(), flasher::state_text(unit)});
        }
        polls.push_back(rows);
        std::vector<std::string> paths;
        for (std::size_t n = opens_before; n < record().opens.size(); ++n)
            paths.push_back(record().opens[n].path);
        opened.push_back(paths);
        // What the station takes: the units that were ready.
        for (int i = 0; i < count; ++i) {
            const usb::UsbUnit& unit = units[static_cast<std::size_t>(i)];
            if (usb::usb_ready(unit) && !usb::find_unit(known, unit))
                known.push_back(unit);
        }
    }
    const Row first{ours, "0123", "ready"};
    const Row busy{second, "0456", "busy"};
    const Row third{lettered, "AB12", "ready"};
    EXPECT_EQ(polls, (std::vector<std::vector<Row>>{{first}, {first, busy}, {first, busy}, {first, busy, third}}));
    // The busy unit is not taken, so each poll tries it again until it is ready.
    EXPECT_EQ(opened,
              (std::vector<std::vector<std::string>>{
                  {path_of(ours)}, {path_of(second)}, {path_of(second)}, {path_of(second), path_of(lettered)}}));
    EXPECT_EQ(record().closed.size(), record().files.size());
    EXPECT_EQ(record().freed, record().interfaces);
}

}  // namespace
