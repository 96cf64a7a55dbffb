// The whole flasher-winusb run over the stand-in Windows calls: the driver with
// the Windows build values and this back-end, every line, status, write and pause.
#include "tests/support/recorded_pauses.h"
#include "tests/winusb/windows_standin/script.h"

#include "flasher/build_values.h"
#include "app/dispatch.h"
#include "tests/support/argv.h"
#include "tests/support/driver_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Windows writes a device's interface path from its instance ID: "\\.\" in front, each backslash
// turned into '#', then guid. The scripts below spell these paths by hand, so an ID changed here
// must be changed in them too.
const std::string unit_0123 = "USB\\VID_2DFF&PID_D501\\0123";
const std::string unit_0456 = "USB\\VID_2DFF&PID_D501\\0456";
const std::string guid = "#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";

// Two ready units behind a root hub. The hub is device 0 and has no openable path, so unit 0123 is
// devices[1] and 0456 is devices[2]; cases that alter one unit rely on that order.
standin::Script units(bool initialize_fails = false)
{
    standin::Script script;
    script.devices = {{"USB\\ROOT_HUB30\\4&2D4B6E2&0&0"}, {unit_0123}, {unit_0456}};
    script.openable = {"\\\\.\\USB#VID_2DFF&PID_D501#0123" + guid, "\\\\.\\USB#VID_2DFF&PID_D501#0456" + guid};
    script.initialize_fails = initialize_fails;
    return script;
}

// Keys are write numbers counted from 0 over the whole run, values the bytes that write moves. {0,
// 11} cuts the 12-byte erase request one byte short; std::nullopt is handed on as it is, distinct
// from a count of 0.
standin::Script with_faults(std::map<std::size_t, std::optional<ULONG>> faults)
{
    standin::Script script = units();
    for (const auto& [write, moved] : faults)
        script.write_faults[write] = {moved};
    return script;
}

// Eleven bytes that open each image and follow the request byte in the erase write. They all
// differ, so a shifted or dropped byte shows.
const Bytes header{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A};

Bytes page_bytes(unsigned page)
{
    Bytes bytes(2048);
    // The cast keeps the sum modulo 256, so byte 37 of page 0 is 259 - 256 = 3. The pattern
    // repeats every 256 bytes, or four chunks: on page 0, chunks 0 to 3 start with 0, 192, 128 and
    // 64. Page 1 is the same pattern with 13 added, which tells the pages apart.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + page * 13);
    return bytes;
}

Bytes trailer_bytes()
{
    Bytes bytes(16);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    return bytes;
}

// The size is 11 + 2048 * pages, plus 16 with a trailer: image(2, true) has 4123 bytes. With no
// pages and no trailer it is the header alone.
Bytes image(unsigned pages, bool trailer)
{
    Bytes bytes = header;
    for (unsigned page = 0; page < pages; ++page) {
        const Bytes p = page_bytes(page);
        bytes.insert(bytes.end(), p.begin(), p.end());
    }
    if (trailer) {
        const Bytes t = trailer_bytes();
        bytes.insert(bytes.end(), t.begin(), t.end());
    }
    return bytes;
}

// What the device receives: the erase request, two zero bytes, each page as a
// header (0xE4, number big-endian) and 32 chunks of 64, then 0xE0 and the trailer.
std::vector<Bytes> device_writes(std::uint8_t erase, const Bytes& erase_header, unsigned pages, bool trailer)
{
    Bytes request{erase};
    request.insert(request.end(), erase_header.begin(), erase_header.end());
    // The zero bytes are writes of their own, numbers 1 and 2, so page 0 starts at write 3. Each
    // page takes 33 writes, which puts the header of page n at 3 + 33 * n; the fault numbers in
    // the cases are worked out from this.
    std::vector<Bytes> writes{request, {0x00}, {0x00}};
    for (unsigned page = 0; page < pages; ++page) {
        writes.push_back({0xE4, static_cast<std::uint8_t>(page >> 8), static_cast<std::uint8_t>(page)});
        const Bytes p = page_bytes(page);
        // std::ssize gives a signed size, so the offset can be added to an iterator and compared
        // without mixing signedness.
        for (std::ptrdiff_t offset = 0; offset < std::ssize(p); offset += 64)
            writes.emplace_back(p.begin() + offset, p.begin() + offset + 64);
    }
    // Request byte and trailer go out together as one write of 17 bytes. After a single page that
    // is write 36.
    if (trailer) {
        Bytes last{0xE0};
        const Bytes t = trailer_bytes();
        last.insert(last.end(), t.begin(), t.end());
        writes.push_back(last);
    }
    return writes;
}

// Expected writes of a run that stops early. The failing write is recorded as well, so a fault at
// write 40 needs a count of 41. The count must not exceed the list's size, or resize would append
// empty writes.
std::vector<Bytes> first(std::vector<Bytes> writes, std::size_t count)
{
    writes.resize(count);
    return writes;
}

const std::string retry = "open usb failed, trying again\n";
const std::string give_up = "open usb failed\n";
const std::string not_bound =
    "a unit is attached but not bound to WinUSB; install flasher-winusb.inf as the README says\n";
// A plain erase has no image to take a header from, so its request carries this many zeros
// instead, the same length as header.
const Bytes zeros(11, 0x00);
// One pause for each retry line. They are only recorded, so a case that gives up does not spend 16
// seconds waiting.
const std::vector<std::chrono::microseconds> search_pauses(16, 1000ms);

// One command line with all that it should leave behind. A field left out keeps its default and is
// still checked: no writes, pauses or closed handles means that none may occur. Designated
// initializers must follow the order of these fields.
struct RunCase {
    // Becomes part of the test's name and of the image's file name, so it must be unique and hold
    // only letters, digits and underscores.
    const char* name = "";
    std::vector<std::string> args{};  // after the program's name; "IMAGE" is the image's path
    Bytes image{};
    standin::Script script{};
    std::string stderr_text{};
    int status = 0;
    std::vector<Bytes> writes{};
    // The 4000 ms pause is expected only once the erase request has gone through, so the cases
    // where that request fails list none.
    std::vector<std::chrono::microseconds> pauses{};
    std::size_t closed = 0;  // file handles closed by failed searches
};

// These initializers run before main and copy header, zeros, retry and the other constants above,
// which must therefore stay defined earlier in this file.
const RunCase run_cases[] = {
    {.name = "no_device",
     .args = {"IMAGE"},
     .image = image(1, false),
     .stderr_text = times(16, retry) + give_up,
     .status = 1,
     .pauses = search_pauses},
    {.name = "device_set_fails",
     .args = {"IMAGE"},
     .image = image(1, false),
     .script =
         [] {
             // The units stay attached, so the failure to build the device set is all that hides
             // them; its message comes before each retry line.
             standin::Script s = units();
             s.set_fails = true;
             return s;
         }(),
     .stderr_text = times(16, "get classdev failed\n" + retry) + give_up,
     .status = 1,
     .pauses = search_pauses},
    // The search gives up on the unit WinUSB refuses, and says so once after its last line.
    {.name = "bound_to_another_driver",
     .args = {"IMAGE"},
     .image = image(1, false),
     .script = units(true),
     .stderr_text = times(16, retry) + give_up + not_bound,
     .status = 1,
     .pauses = search_pauses,
     .closed = 17},
    // Windows names another service for it: the hint says so without opening it again.
    {.name = "bound_to_another_service",
     .args = {"erase"},
     .script =
         [] {
             // Index 1 is unit 0123, after the hub. One handle fewer is closed than in the case
             // before: 16 for the searches and none for the hint.
             standin::Script s = units(true);
             s.devices[1].service = L"usbccgp";
             return s;
         }(),
     .stderr_text = times(16, retry) + give_up + not_bound,
     .status = 1,
     .pauses = search_pauses,
     .closed = 16},
    {.name = "no_driver_installed",
     .args = {"erase"},
     .script =
         [] {
             // Starts from an empty script rather than units(), so no path can be opened and no
             // handle is there to close.
             standin::Script s;
             s.devices = {{unit_0123, true, 0, CM_PROB_FAILED_INSTALL}};
             return s;
         }(),
     .stderr_text = times(16, retry) + give_up + not_bound,
     .status = 1,
     .pauses = search_pauses},
    {.name = "serial_in_lower_case",
     .args = {"erase", "ab12"},
     .script =
         [] {
             // The path is openable, so nothing but the case of the serial's letters keeps the
             // unit from being chosen.
             standin::Script s;
             s.devices = {{"USB\\VID_2DFF&PID_D501\\AB12"}};
             s.openable = {"\\\\.\\USB#VID_2DFF&PID_D501#AB12" + guid};
             return s;
         }(),
     // The unit there holds AB12, not ab12: the hint says so after the give-up line.
     .stderr_text = times(16, retry) + give_up + "no unit with serial ab12; --list shows the attached units\n",
     .status = 1,
     .pauses = search_pauses},
    {.name = "flash_two_pages_and_trailer",
     .args = {"IMAGE"},
     .image = image(2, true),
     .script = units(),
     .stderr_text = "continuing with flashing\nerased\npage: 0  \npage: 1  \n",
     .status = 0,
     .writes = device_writes(0xE1, header, 2, true),
     .pauses = {4000ms}},
    {.name = "flash_all_by_serial",
     .args = {"IMAGE", "all", "0456"},
     .image = image(1, false),
     .script = units(),
     .stderr_text = "continuing with flashing\nerased\npage: 0  \n",
     .status = 0,
     .writes = device_writes(0xE2, header, 1, false),
     .pauses = {4000ms}},
    {.name = "flash_header_only",
     .args = {"IMAGE"},
     .image = header,
     .script = units(),
     .stderr_text = "continuing with flashing\nerased\n",
     .status = 0,
     .writes = device_writes(0xE1, header, 0, false),
     .pauses = {4000ms}},
    {.name = "erase",
     .args = {"erase"},
     .script = units(),
     .stderr_text = "continuing with flashing\nerased\n",
     .status = 0,
     .writes = device_writes(0xE1, zeros, 0, false),
     .pauses = {4000ms}},
    {.name = "erase_all_by_serial",
     .args = {"erase", "all", "0123"},
     .script = units(),
     .stderr_text = "continuing with flashing\nerased\n",
     .status = 0,
     .writes = device_writes(0xE2, zeros, 0, false),
     .pauses = {4000ms}},
    {.name = "erase_moves_short",
     .args = {"IMAGE"},
     .image = image(1, false),
     .script = with_faults({{0, 11}}),
     .stderr_text = "continuing with flashing\nerased\nerase error\n",
     .status = 1,
     .writes = first(device_writes(0xE1, header, 1, false), 1)},
    {.name = "erase_moves_nothing",
     .args = {"erase"},
     .script = with_faults({{0, std::nullopt}}),
     .stderr_text = "continuing with flashing\nerased\nerase error\n",
     .status = 1,
     .writes = first(device_writes(0xE1, zeros, 0, false), 1)},
    {.name = "zero_bytes_fail_unseen",
     .args = {"IMAGE"},
     .image = image(1, true),
     .script = with_faults({{1, 0}, {2, std::nullopt}}),
     .stderr_text = "continuing with flashing\nerased\npage: 0  \n",
     .status = 0,
     .writes = device_writes(0xE1, header, 1, true),
     .pauses = {4000ms}},
    {.name = "page_header_moves_short",
     .args = {"IMAGE"},
     .image = image(2, false),
     .script = with_faults({{3, 2}}),
     .stderr_text = "continuing with flashing\nerased\nerror during flashing\n",
     .status = 1,
     .writes = first(device_writes(0xE1, header, 2, false), 4),
     .pauses = {4000ms}},
    // Writes 3 to 35 are page 0; 36 is page 1's header, 40 its fourth chunk.
    {.name = "chunk_of_second_page_moves_short",
     .args = {"IMAGE"},
     .image = image(2, true),
     .script = with_faults({{40, 63}}),
     .stderr_text = "continuing with flashing\nerased\npage: 0  \nerror during flashing\n",
     .status = 1,
     .writes = first(device_writes(0xE1, header, 2, true), 41),
     .pauses = {4000ms}},
    {.name = "trailer_fails_unseen",
     .args = {"IMAGE"},
     .image = image(1, true),
     .script = with_faults({{36, 0}}),
     .stderr_text = "continuing with flashing\nerased\npage: 0  \n",
     .status = 0,
     .writes = device_writes(0xE1, header, 1, true),
     .pauses = {4000ms}},
    // --strict counts the units before each search; the count says nothing of its own.
    {.name = "strict_serial_in_two_ids",
     .args = {"--strict", "erase", "D501"},
     .script = units(),
     .stderr_text = "serial D501 matches more than one unit; choose one with --port (see --list)\n",
     .status = 1},
    {.name = "strict_serial_in_one_id",
     .args = {"--strict", "erase", "0456"},
     .script = units(),
     .stderr_text = "continuing with flashing\nerased\n",
     .status = 0,
     .writes = device_writes(0xE1, zeros, 0, false),
     .pauses = {4000ms}},
    {.name = "strict_device_set_fails",
     .args = {"--strict", "IMAGE"},
     .image = image(1, false),
     .script =
         [] {
             // The text matches device_set_fails exactly: a count that fails must not add a second
             // "get classdev failed" to a try.
             standin::Script s = units();
             s.set_fails = true;
             return s;
         }(),
     .stderr_text = times(16, "get classdev failed\n" + retry) + give_up,
     .status = 1,
     .pauses = search_pauses},
    // --each lists the units as --list does, with the run's retries while none
    // is attached; a unit that is not ready gets no run and fails in the summary.
    {.name = "each_no_unit",
     .args = {"--each", "IMAGE"},
     .image = image(1, false),
     .stderr_text = times(16, retry) + give_up,
     .status = 1,
     .pauses = search_pauses},
    {.name = "each_device_set_fails",
     .args = {"--each", "erase"},
     .script =
         [] {
             standin::Script s = units();
             s.set_fails = true;
             return s;
         }(),
     .stderr_text = times(16, "get classdev failed\n" + retry) + give_up,
     .status = 1,
     .pauses = search_pauses},
    {.name = "each_no_unit_ready",
     .args = {"--each", "IMAGE", "all"},
     .image = image(1, false),
     .script =
         [] {
             // Each unit is unready in its own way: 0123 is not bound to WinUSB, while 0456 moves
             // from the openable paths to the refused ones and is reported as busy. Only one
             // handle is expected to be closed.
             standin::Script s = units();
             s.unbound = {"\\\\.\\USB#VID_2DFF&PID_D501#0123" + guid};
             s.openable.erase("\\\\.\\USB#VID_2DFF&PID_D501#0456" + guid);
             s.refused["\\\\.\\USB#VID_2DFF&PID_D501#0456" + guid] = ERROR_SHARING_VIOLATION;
             return s;
         }(),
     .stderr_text =
         unit_0123 + " 0123: failed: not bound to WinUSB\n" + unit_0456 + " 0456: failed: busy\n" + not_bound,
     .status = 1,
     .closed = 1},

};

// The cases whose command line holds --strict (strict true), or the others:
// the former make an instantiation named Strict, found with every other
// transport's tests of --strict.
template <typename Case, std::size_t count>
std::vector<Case> with_strict(const Case (&cases)[count], bool strict)
{
    std::vector<Case> picked;
    for (const Case& c : cases) {
        // Compares whether --strict was found with what was asked for, so each case lands in
        // exactly one of the two instantiations, in table order. The match is on a whole argument,
        // wherever it stands.
        if ((std::find(c.args.begin(), c.args.end(), "--strict") != c.args.end()) == strict)
            picked.push_back(c);
    }
    return picked;
}

// Holds no state of its own: the script, the call record and the pauses are global to the process,
// and the test body resets them.
class RunOnWinusbStandin : public testing::TestWithParam<RunCase> { };

TEST_P(RunOnWinusbStandin, PrintsSendsAndEndsAsTheWindowsBuild)
{
    const RunCase& c = GetParam();
    // The file is written for erase cases too, where it is empty and the command line does not
    // name it. The case's name in the path keeps cases that run side by side in separate processes
    // apart.
    const std::string path = write_file(testing::TempDir() + "winusb_run_" + c.name + ".bin", c.image);
    std::vector<std::string> args;
    // The table is built before the path is known, so the word IMAGE holds its place until here.
    for (const std::string& arg : c.args)
        args.push_back(arg == "IMAGE" ? path : arg);
    Argv argv = program_argv(args, "flasher-winusb.exe");

    standin::reset(c.script);
    recorded_pauses().clear();
    testing::internal::CaptureStderr();
    const int status = app::run_program(argv.argc(), argv.argv(), flasher::winusb_build_values).status;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_EQ(status, c.status);

    std::vector<Bytes> written;
    for (const standin::WriteCall& call : standin::record().writes)
        written.push_back(call.data);
    // Checked apart from the contents, so that a missing or extra write shows as a plain count
    // beside the long dump of bytes. EXPECT lets the later checks and the file's removal go on
    // after a mismatch.
    EXPECT_EQ(written.size(), c.writes.size());
    EXPECT_EQ(written, c.writes);
    EXPECT_EQ(recorded_pauses(), c.pauses);
    EXPECT_EQ(standin::record().closed.size(), c.closed);
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Runs, RunOnWinusbStandin, testing::ValuesIn(with_strict(run_cases, false)),
                         [](const testing::TestParamInfo<RunCase>& case_info) {
                             // Names each test after its case instead of its index, so that adding
                             // a case does not rename the others.
                             return std::string(case_info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Strict, RunOnWinusbStandin, testing::ValuesIn(with_strict(run_cases, true)),
                         [](const testing::TestParamInfo<RunCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

// Each request's timeout bounds its transfer; it is set on the pipe only when it changes.
TEST(RunTimeoutsOnWinusbStandin, FollowTheRequests)
{
    const std::string path = write_file(testing::TempDir() + "winusb_run_timeouts.bin", image(2, true));
    Argv argv = program_argv({path}, "flasher-winusb.exe");
    standin::reset(units());
    testing::internal::CaptureStderr();
    EXPECT_EQ(app::run_program(argv.argc(), argv.argv(), flasher::winusb_build_values).status, 0);
    // Ends the capture begun above; the text is dropped because the parameterized cases already
    // check it.
    testing::internal::GetCapturedStderr();

    std::vector<ULONG> set;
    for (const standin::PolicyCall& call : standin::record().policies)
        set.push_back(call.value);
    // The run makes 3 + 2 * 33 + 1 = 70 writes but sets a timeout only four times, as neighbouring
    // requests with the same value share one setting. 10000 appears twice because 1000 was set in
    // between.
    EXPECT_EQ(set, (std::vector<ULONG>{5000, 10000, 1000, 10000}));
    std::remove(path.c_str());
}

}  // namespace
