// flasher-winusb.exe run whole under Wine, one process per case, over the
// stand-in setupapi.dll, cfgmgr32.dll and winusb.dll: they present the case's
// bus and record every call. Each run must print, return and call what the
// oracle works out for it, its log turned into the stand-ins' record lines;
// what the options ask for before the run is worked out here. A Ctrl-C sent
// while the stand-ins hold a call shows what an interrupted run says. With
// --each, the exe starts itself once per unit: each process keeps a record of
// its own, and each unit's run is held against the oracle's run of that unit.
// This program is itself a Windows exe, run under Wine by CTest.
#include "flasher/build_values.h"
#include "flasher/version.h"
#include "tests/support/image.h"
#include "tests/support/lines.h"
#include "tests/support/oracle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string hub = "USB\\ROOT_HUB30\\4&2D4B6E2&0&0";
const std::string mouse = "USB\\VID_046D&PID_C52B\\5&1E2A&0&1";
const std::string unit_0123 = "USB\\VID_2DFF&PID_D501\\0123";
const std::string unit_0456 = "USB\\VID_2DFF&PID_D501\\0456";
const std::string unit_0321 = "USB\\VID_2DFF&PID_D501\\0321";
const std::string unit_9999 = "USB\\VID_2DFF&PID_D501\\9999";  // present, but its interface path opens nothing
const std::string unit_7777 = "USB\\VID_2DFF&PID_D501\\7777";  // bound to another driver
const std::string unit_5555 = "USB\\VID_2DFF&PID_D501\\5555";  // held by another program
const std::string unit_2222 = "USB\\VID_2DFF&PID_D501\\2222";  // no driver installed: no interface
const std::string unit_6666 = "USB\\VID_2DFF&PID_D501\\6666";  // on another service: no interface here

// How a unit's interface answers. Wine opens \\.\NAME as the file NAME, in
// lower case, in the prefix's dosdevices folder, where there is a file for each
// unit that opens: an empty one for a unit bound to WinUSB, one that holds the
// name of another driver for a unit bound to that. A held unit's file is kept
// open by the test program, shared for reading only, as another program
// would keep the unit: the exe's open for writing meets a sharing violation.
struct UnitFile {
    std::string id;
    std::string driver;  // empty: WinUSB
    bool held;
};

const UnitFile unit_files[] = {
    {unit_0123, "", false}, {unit_0456, "", false}, {unit_0321, "", false}, {unit_7777, "another driver", false},
    {unit_5555, "", true},
};

const std::string interface_guid = "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

const UnitFile* file_of(const std::string& id)
{
    for (const UnitFile& file : unit_files) {
        if (file.id == id)
            return &file;
    }
    return nullptr;
}

bool opens(const std::string& id)
{
    const UnitFile* file = file_of(id);
    return file && !file->held;
}

bool bound_to_winusb(const std::string& id)
{
    return opens(id) && file_of(id)->driver.empty();
}

bool ours(const std::string& id)
{
    return id.find("VID_2DFF") != std::string::npos && id.find("PID_D501") != std::string::npos;
}

// A unit for which Windows installed no driver: its node has problem 28
// (CM_PROB_FAILED_INSTALL), and it has no interface to open.
bool without_driver(const std::string& id)
{
    return id == unit_2222;
}

// The function driver Windows names for a device's node: WinUSB but for a unit
// on another service, and for one without a driver, whose node names none.
// Only the service tells the former: its interface path opens nothing here,
// so that a listing that opened it would call it an error.
std::optional<std::string> service_of(const std::string& id)
{
    if (id == unit_6666)
        return "usbccgp";
    if (without_driver(id))
        return std::nullopt;
    return "WinUSB";
}

bool on_another_service(const std::string& id)
{
    return service_of(id) && *service_of(id) != "WinUSB";
}

// How a listing asks for the service of the device at `index`.
std::string service_read(int index)
{
    return "cfgmgr32 CM_Get_DevNode_Registry_PropertyW devinst=" + std::to_string(index + 1) +
           " property=5 length=512 flags=0";
}

// Write `write` (from 0) moves only `moved` bytes and fails.
struct Fault {
    int write;
    int moved;
};

struct WineCase {
    const char* name;
    std::vector<std::string> devices;  // instance IDs, in enumeration order
    int match;                         // the device the search stops at; -1: it walks them all
    bool winusb_refuses;               // WinUsb_Initialize refuses every handle
    std::optional<Fault> fault;
    std::vector<std::string> args;  // run in a folder that holds image.bin
    std::string out = {};           // --list: what it prints
    std::string refusal = {};       // --strict: the line that refuses the units found
};

void PrintTo(const WineCase& c, std::ostream* out)
{
    *out << c.name;
}

const WineCase wine_cases[] = {
    {"no_device", {hub, mouse}, -1, false, {}, {"image.bin"}},
    {"flash", {hub, unit_0123}, 1, false, {}, {"image.bin"}},
    {"winusb_refuses", {unit_0123}, 0, true, {}, {"erase"}},
    {"path_does_not_open", {unit_9999, unit_0123}, 0, false, {}, {"erase"}},
    {"erase_error_by_serial", {unit_0123, unit_0456}, 1, false, Fault{0, 5}, {"erase", "all", "0456"}},
    {"chunk_moves_short", {unit_0456}, 0, false, Fault{10, 63}, {"image.bin", "all"}},
    {"bound_to_another_driver", {unit_7777, unit_0123}, 0, false, {}, {"erase"}},
    {"no_driver_installed", {hub, unit_2222, unit_0123}, 1, false, {}, {"erase"}},
    {"bound_to_another_service", {unit_6666, unit_0123}, 0, false, {}, {"erase"}},
    {"list_every_state",
     {hub, unit_0123, mouse, unit_7777, unit_6666, unit_5555, unit_9999, unit_2222},
     -1,
     false,
     {},
     {"--list"},
     "USB\\VID_2DFF&PID_D501\\0123\t2dff:d501\t0123\tready\n"
     "USB\\VID_2DFF&PID_D501\\7777\t2dff:d501\t7777\tnot bound to WinUSB\n"
     "USB\\VID_2DFF&PID_D501\\6666\t2dff:d501\t6666\tnot bound to WinUSB\n"
     "USB\\VID_2DFF&PID_D501\\5555\t2dff:d501\t5555\tbusy\n"
     "USB\\VID_2DFF&PID_D501\\9999\t2dff:d501\t9999\terror 2\n"
     "USB\\VID_2DFF&PID_D501\\2222\t2dff:d501\t2222\tno driver installed\n"},
    {"list_in_enumeration_order",
     {unit_0456, hub, unit_0123},
     -1,
     false,
     {},
     {"--list"},
     "USB\\VID_2DFF&PID_D501\\0456\t2dff:d501\t0456\tready\n"
     "USB\\VID_2DFF&PID_D501\\0123\t2dff:d501\t0123\tready\n"},
    {"list_no_unit", {hub, mouse}, -1, false, {}, {"--list"}},
    {"port_by_instance_id",
     {unit_0123, unit_0456},
     1,
     false,
     {},
     {"--port", "usb\\vid_2dff&pid_d501\\0456", "image.bin"}},
    {"port_of_no_unit", {unit_0123, unit_0456}, -1, false, {}, {"--port", "USB\\VID_2DFF&PID_D501\\0789", "erase"}},
    // After the give-up line: an option after IMAGE taken as the serial, or a
    // serial that no attached unit's ID holds; none for a unit that holds it
    // but cannot be taken, nor with no unit of ours attached.
    {"option_after_erase", {unit_0123}, -1, false, {}, {"erase", "all", "--each"}},
    {"serial_of_no_unit", {hub, unit_0123, unit_0456}, -1, false, {}, {"erase", "all", "0789"}},
    {"serial_of_a_unit_not_bound", {unit_7777, unit_0123}, 0, false, {}, {"erase", "7777"}},
    {"serial_with_no_unit_of_ours", {hub, mouse}, -1, false, {}, {"image.bin", "0123"}},
    {"strict_serial_in_two_ids",
     {unit_0123, unit_0456},
     -1,
     false,
     {},
     {"--strict", "erase", "D501"},
     "",
     "serial D501 matches more than one unit; choose one with --port (see --list)\n"},
    {"strict_serial_in_one_id", {unit_0123, unit_0456}, 1, false, {}, {"--strict", "erase", "all", "0456"}},
    {"each_with_a_serial", {unit_0123}, -1, false, {}, {"--each", "image.bin", "0123"}},
    {"each_with_a_port", {unit_0123}, -1, false, {}, {"--each", "--port", unit_0123, "erase"}},
    {"help", {unit_0123}, -1, false, {}, {"--help"}},
    {"version", {unit_0123}, -1, false, {}, {"-V"}},
};

std::string windows_path(std::string unix_path)
{
    for (char& c : unix_path) {
        if (c == '/')
            c = '\\';
    }
    return "Z:" + unix_path;
}

std::string lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string with_crlf(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// What the options before IMAGE or erase ask for, and the words after them.
struct Options {
    bool help = false;
    bool version = false;
    bool list = false;
    bool strict = false;
    bool port = false;
    std::string location;  // --port's
    bool each = false;
    std::vector<std::string> words;
};

Options options_of(const std::vector<std::string>& args)
{
    Options options;
    std::size_t i = 0;
    for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
        options.help |= args[i] == "--help" || args[i] == "-h";
        options.version |= args[i] == "--version" || args[i] == "-V";
        options.list |= args[i] == "--list";
        options.strict |= args[i] == "--strict";
        options.each |= args[i] == "--each";
        if (args[i] == "--port") {
            options.port = true;
            if (++i < args.size())
                options.location = args[i];
        }
    }
    options.words.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
    return options;
}

// The oracle's transport script for the case: the search finds the unit only
// when one matches, its path opens and WinUSB takes it.
UsbScript oracle_script(const WineCase& c)
{
    UsbScript script;
    const bool found =
        c.match >= 0 && bound_to_winusb(c.devices[static_cast<std::size_t>(c.match)]) && !c.winusb_refuses;
    script.failed_searches = found ? 0 : 16;
    if (c.fault)
        script.counts[c.fault->write] = c.fault->moved;
    return script;
}

// The record lines of one walk over the bus, to the device at `stop` or past
// the last one. A listing asks for the service of each unit of ours on the
// way and, unless it names another, opens the unit: WinUSB is handed those
// whose file opened, and lets go of those it took.
void add_walk(Log& record, const std::vector<std::string>& devices, int stop, bool listing)
{
    // SP_DEVINFO_DATA: a DWORD, a GUID, a DWORD and a ULONG_PTR, padded to 8 on 64-bit.
    const std::string info_size = sizeof(void*) == 8 ? "32" : "28";
    record.push_back(
        "setupapi SetupDiGetClassDevsExA guid=null enumerator=USB parent=null flags=6 set=null machine=null "
        "reserved=null");
    const int walked = stop >= 0 ? stop + 1 : static_cast<int>(devices.size());
    for (int index = 0; index < walked; ++index) {
        record.push_back("setupapi SetupDiEnumDeviceInfo index=" + std::to_string(index) + " cbSize=" + info_size);
        record.push_back("cfgmgr32 CM_Get_Device_IDA devinst=" + std::to_string(index + 1) + " length=256 flags=0");
        const std::string& id = devices[static_cast<std::size_t>(index)];
        // The service first: a unit on another one is judged by it alone.
        if (listing && ours(id))
            record.push_back(service_read(index));
        if (listing && ours(id) && on_another_service(id))
            continue;
        if (listing && ours(id) && opens(id))
            record.push_back("winusb WinUsb_Initialize file=opened handle=H");
        if (listing && ours(id) && bound_to_winusb(id))
            record.push_back("winusb WinUsb_Free interface=ours");
        // A unit whose interface is not there: Windows is asked whether it has a driver.
        if (listing && ours(id) && !file_of(id))
            record.push_back("cfgmgr32 CM_Get_DevNode_Status devinst=" + std::to_string(index + 1) + " flags=0");
    }
    if (stop < 0)
        record.push_back("setupapi SetupDiEnumDeviceInfo index=" + std::to_string(walked) + " cbSize=" + info_size);
    record.push_back("setupapi SetupDiDestroyDeviceInfoList set=ours");
}

// The record lines of one search: with --strict and no --port, the count of
// the units first; then the walk to the device it stops at, or past the last
// one; then WinUSB is handed that device's file. Handle values are left out.
void add_search(Log& record, const WineCase& c, bool counted)
{
    if (counted)
        add_walk(record, c.devices, -1, false);
    add_walk(record, c.devices, c.match, false);
    if (c.match >= 0)
        record.push_back(std::string("winusb WinUsb_Initialize file=") +
                         (opens(c.devices[static_cast<std::size_t>(c.match)]) ? "opened" : "invalid") + " handle=H");
}

// The stand-ins' record of a run whose oracle log is `log`. A write sets the
// pipe timeout first whenever it changes; pauses are Sleep calls, which no
// stand-in sees.
Log standin_record(const Log& log, const WineCase& c, bool counted)
{
    Log record;
    long timeout = -1;  // the last one set on the pipe; none yet
    for (const std::string& line : log) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "search") {
            add_search(record, c, counted);
            timeout = -1;
        } else if (kind == "write") {
            unsigned ms = 0;
            words >> ms;
            std::string data;
            int length = 0;
            for (std::string byte; words >> byte; ++length)
                data += byte;
            if (timeout != static_cast<long>(ms))
                record.push_back("winusb WinUsb_SetPipePolicy interface=ours pipe=02 policy=3 length=4 value=" +
                                 std::to_string(ms));
            timeout = static_cast<long>(ms);
            record.push_back("winusb WinUsb_WritePipe interface=ours pipe=02 overlapped=null length=" +
                             std::to_string(length) + " data=" + data);
        }
    }
    return record;
}

// After a search by serial that gave up, where the serial is no option (that
// hint is the oracle's): the walk that counts the units of ours and, when there
// are, the one that counts those whose ID holds the serial; when none does,
// the line that says so.
void add_serial_hint(RunTrace& run, const WineCase& c, const Options& options)
{
    const std::size_t serial_at = options.words.size() > 1 && options.words[1] == "all" ? 2 : 1;
    if (options.words.size() <= serial_at)
        return;
    const std::string& serial = options.words[serial_at];
    if (serial.size() > 1 && serial[0] == '-')
        return;
    add_walk(run.log, c.devices, -1, false);
    if (std::none_of(c.devices.begin(), c.devices.end(), ours))
        return;
    add_walk(run.log, c.devices, -1, false);
    if (std::none_of(c.devices.begin(), c.devices.end(),
                     [&](const std::string& id) { return ours(id) && id.find(serial) != std::string::npos; }))
        run.err += "no unit with serial " + serial + "; --list shows the attached units\n";
}

const std::string exe = windows_path(WINE_BIN_DIR "/flasher-winusb.exe");

// The records whole in a report that two runs appended to at the same moment.
// Wine 8 writes two appends made at once through handles that may only append
// at the same offset (where Windows appends both whole): the later one
// overwrites the earlier, and what the earlier wrote past its end, when it was
// longer, stays as a line that no record starts.
std::vector<std::string> whole_records(const std::vector<std::string>& lines)
{
    std::vector<std::string> whole;
    for (const std::string& line : lines) {
        if (line.starts_with('{'))
            whole.push_back(line);
    }
    return whole;
}

const std::string not_bound_hint =
    "a unit is attached but not bound to WinUSB; install flasher-winusb.inf as the README says\n";

struct Expected {
    std::string out;
    RunTrace run;
};

// What the case must print, return and call: the options are worked out here,
// the run they lead to by the oracle.
Expected expected_of(const WineCase& c, const Bytes& image)
{
    const Options options = options_of(c.args);
    Expected expected;
    if (options.help || options.version) {
        expected.out = options.help ? help_text(exe, flasher::winusb_build_values)
                                    : std::string("flasher-winusb ") + flasher::flasher_version + "\n";
        expected.run.status = 0;
    } else if (options.list) {
        expected.out = c.out;
        expected.run.status = c.out.empty() ? 1 : 0;
        expected.run.err = c.out.empty() ? "no unit attached\n" : "";
        add_walk(expected.run.log, c.devices, -1, true);
    } else if (options.each) {
        // Only its refusals: a station that runs is the station cases' own.
        expected.run = expected_run(c.args, &image, flasher::winusb_build_values);
    } else if (!c.refusal.empty()) {
        expected.run.status = 1;
        expected.run.err = c.refusal;
        add_walk(expected.run.log, c.devices, -1, false);
    } else {
        expected.run = expected_run(options.words, &image, flasher::winusb_build_values, oracle_script(c));
        expected.run.log = standin_record(expected.run.log, c, options.strict && !options.port);
        // A search that gave up looks at the unit it stopped at, as --list
        // does, and says so when WinUSB does not take it.
        if (!options.port && expected.run.err.ends_with(flasher::winusb_build_values.give_up_message)) {
            add_walk(expected.run.log, c.devices, c.match, false);
            const std::string* unit = c.match >= 0 ? &c.devices[static_cast<std::size_t>(c.match)] : nullptr;
            if (unit)
                expected.run.log.push_back(service_read(c.match));
            if (unit && on_another_service(*unit)) {
                expected.run.err += not_bound_hint;
            } else if (unit && opens(*unit)) {
                expected.run.log.push_back("winusb WinUsb_Initialize file=opened handle=H");
                if (bound_to_winusb(*unit) && !c.winusb_refuses)
                    expected.run.log.push_back("winusb WinUsb_Free interface=ours");
                else
                    expected.run.err += not_bound_hint;
            } else if (unit && !file_of(*unit)) {
                expected.run.log.push_back("cfgmgr32 CM_Get_DevNode_Status devinst=" + std::to_string(c.match + 1) +
                                           " flags=0");
                if (without_driver(*unit))
                    expected.run.err += not_bound_hint;
            }
        }
        // The oracle has the words alone: a search at a --port that gave up says where it searched.
        if (options.port && expected.run.err.ends_with(flasher::winusb_build_values.give_up_message))
            expected.run.err += "no unit at " + options.location + "; --list shows the attached units\n";
        else if (expected.run.err.ends_with(flasher::winusb_build_values.give_up_message))
            add_serial_hint(expected.run, c, options);
    }
    return expected;
}

// One process's record. Handle values are the system's: kept apart, and left
// out of the lines.
struct ProcessRecord {
    Log lines;
    std::set<std::string> opened_handles;  // the values WinUSB was handed for files that opened
};

ProcessRecord read_record(const std::string& path)
{
    ProcessRecord record;
    for (std::string line : lines_of(text_in(path))) {
        const std::size_t at = line.find(" handle=");
        if (at != std::string::npos) {
            if (line.find(" file=opened ") != std::string::npos)
                record.opened_handles.insert(line.substr(at + 8));
            line = line.substr(0, at) + " handle=H";
        }
        record.lines.push_back(line);
    }
    return record;
}

struct ExeRun {
    std::string out;
    std::string err;
    int status = -1;
    ProcessRecord record;                 // the exe's own
    std::vector<ProcessRecord> children;  // those of the processes it started, by their lines
};

// UTF-8, as every string of this file holds it, for the wide-character calls.
std::wstring wide(const std::string& text)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

void set_variable(const char* name, const std::string& value)
{
    SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
}

HANDLE inheritable_file(const std::string& path, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string unit_file_path(const std::string& id)
{
    std::string name = id;
    for (char& ch : name) {
        if (ch == '\\')
            ch = '#';
    }
    return windows_path(WINE_PREFIX_DIR "/dosdevices/") + lower(name + interface_guid);
}

// Puts the file of a unit in place, once for every test of the
// prefix. Placing is done under a mutex that every test program of this Wine
// server shares: a second writer or mover would, for a moment, hold the file
// against the other tests' opens (Wine's MoveFileEx opens an existing target
// unshared), and a run beside this one must never see a half-made file.
void place_unit_files()
{
    const HANDLE placing = CreateMutexA(nullptr, FALSE, "flasher-wine-tests-unit-files");
    ASSERT_NE(placing, nullptr) << GetLastError();
    const DWORD waited = WaitForSingleObject(placing, 60000);
    ASSERT_TRUE(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) << waited;
    for (const UnitFile& unit : unit_files) {
        const std::string device = unit_file_path(unit.id);
        if (!std::filesystem::exists(device))
            write_file(device, Bytes(unit.driver.begin(), unit.driver.end()));
    }
    ReleaseMutex(placing);
    CloseHandle(placing);
}

// Ctrl-C reaches every process of the console, this one too: it is not ours to end.
BOOL WINAPI ignore_interrupt(DWORD kind)
{
    return kind == CTRL_C_EVENT;
}

// flasher-winusb.exe beside the stand-ins, run in a folder of the test's own.
// The cases whose command line holds --strict (strict true), or the others:
// the former make an instantiation named Strict, found with every other
// transport's tests of --strict.
template <typename Case, std::size_t count>
std::vector<Case> with_strict(const Case (&cases)[count], bool strict)
{
    std::vector<Case> picked;
    for (const Case& c : cases) {
        if ((std::find(c.args.begin(), c.args.end(), "--strict") != c.args.end()) == strict)
            picked.push_back(c);
    }
    return picked;
}

class WineExe : public testing::Test {
protected:
    void prepare(const std::string& name)
    {
        folder = windows_path(WINE_RUNS_DIR "/") + name;
        std::error_code ignored;
        // Wide, for the names in any script that some tests leave there.
        std::filesystem::remove_all(std::filesystem::path(wide(folder)), ignored);
        ASSERT_TRUE(std::filesystem::create_directories(folder)) << folder;
        // The exe's temporary folder, the test's own: what a station leaves there shows.
        ASSERT_TRUE(std::filesystem::create_directories(temporary_folder())) << temporary_folder();
        // The image: an 11-byte header, one page, a 16-byte trailer.
        image = patterned_image(11 + 2048 + 16);
        write_file(folder + "\\image.bin", image);
        ASSERT_NO_FATAL_FAILURE(place_unit_files());
        for (const UnitFile& unit : unit_files) {
            if (unit.held) {
                const HANDLE hold = CreateFileA(unit_file_path(unit.id).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                ASSERT_NE(hold, INVALID_HANDLE_VALUE) << unit.id << ": error " << GetLastError();
                holds.push_back(hold);
            }
        }
        // Wine loads the stand-ins beside the exe in place of its own DLLs, for
        // this exe alone. (WINEDLLOVERRIDES set in this process's environment
        // does not reach a child under Wine.)
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\AppDefaults\\flasher-winusb.exe\\DllOverrides", 0,
                                  nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const char native_first[] = "native,builtin";
        for (const char* dll : {"setupapi", "cfgmgr32", "winusb"})
            RegSetValueExA(key, dll, 0, REG_SZ, reinterpret_cast<const BYTE*>(native_first), sizeof native_first);
        RegCloseKey(key);
    }

    // Runs the exe with the stand-ins' script in its environment. With `hold`
    // ("write N", "set N"), the stand-ins stop there, and once `holders`
    // processes have reached it a Ctrl-C is sent to the console that the exe
    // shares with this program.
    // `while_running`, when given, is called once the exe has started, with its process;
    // `when_held`, when given, in place of the Ctrl-C, with the exe's process.
    ExeRun run_exe(const WineCase& c, const std::string& hold = {}, int holders = 1,
                   const std::function<void(HANDLE)>& while_running = {},
                   const std::function<void(HANDLE)>& when_held = {})
    {
        std::string devices;
        for (const std::string& id : c.devices)
            devices += (devices.empty() ? "" : "|") + id + (without_driver(id) ? "!28" : "") +
                       (service_of(id) == "WinUSB" ? "" : "=" + service_of(id).value_or(""));
        set_variable("FLASHER_STANDIN_DEVICES", devices);
        set_variable("FLASHER_STANDIN_INIT", c.winusb_refuses ? "fail" : "");
        set_variable("FLASHER_STANDIN_FAULT",
                     c.fault ? std::to_string(c.fault->write) + ":" + std::to_string(c.fault->moved) : "");
        set_variable("FLASHER_STANDIN_RECORD", folder + "\\record");
        set_variable("TEMP", temporary_folder());
        set_variable("TMP", temporary_folder());
        const std::string reached_name = std::string("flasher_standin_reached_") + c.name;
        set_variable("FLASHER_STANDIN_HOLD", hold.empty() ? "" : hold + " " + reached_name);
        HANDLE reached = nullptr;
        if (!hold.empty()) {
            // A console of our own, as a terminal gives one, with its interrupts.
            FreeConsole();
            if (!AllocConsole()) {
                ADD_FAILURE() << "no console: error " << GetLastError();
                return {};
            }
            SetConsoleCtrlHandler(ignore_interrupt, TRUE);
            reached = CreateSemaphoreA(nullptr, 0, 64, reached_name.c_str());
        }

        std::string command_line = "\"" + program + "\"";
        for (const std::string& arg : c.args)
            command_line += " \"" + arg + "\"";

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING);
        startup.hStdOutput = inheritable_file(folder + "\\stdout", GENERIC_WRITE, CREATE_ALWAYS);
        startup.hStdError = error_to ? error_to : inheritable_file(folder + "\\stderr", GENERIC_WRITE, CREATE_ALWAYS);
        PROCESS_INFORMATION process{};
        ExeRun result;
        // Wide: the program's path and its arguments may be in any script and beyond MAX_PATH.
        std::wstring wide_line = wide(command_line);
        const BOOL started = CreateProcessW(wide(program).c_str(), wide_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                            wide(folder).c_str(), &startup, &process);
        for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
            CloseHandle(handle);
        if (!started) {
            ADD_FAILURE() << "cannot start " << program << ": error " << GetLastError();
            return result;
        }
        if (while_running)
            while_running(process.hProcess);
        if (reached) {
            int held = 0;
            while (held < holders && WaitForSingleObject(reached, 60000) == WAIT_OBJECT_0)
                ++held;
            if (held < holders)
                ADD_FAILURE() << held << " of " << holders << " runs reached " << hold;
            else if (when_held)
                when_held(process.hProcess);
            else if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
                ADD_FAILURE() << "cannot send Ctrl-C: error " << GetLastError();
            CloseHandle(reached);
        }
        // The retrying cases take their 16 one-second pauses.
        if (WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 99);
            ADD_FAILURE() << "the run did not end within two minutes";
        }
        DWORD status = 0;
        GetExitCodeProcess(process.hProcess, &status);
        result.status = static_cast<int>(status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        result.out = text_in(folder + "\\stdout");
        result.err = text_in(folder + "\\stderr");
        // The exe's record is named by its process ID; any other is a child's.
        const std::string own = "record." + std::to_string(process.dwProcessId);
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name == own)
                result.record = read_record(entry.path().string());
            else if (name.rfind("record.", 0) == 0)
                result.children.push_back(read_record(entry.path().string()));
        }
        std::sort(result.children.begin(), result.children.end(),
                  [](const ProcessRecord& a, const ProcessRecord& b) { return a.lines < b.lines; });
        return result;
    }

    void TearDown() override
    {
        for (HANDLE hold : holds)
            CloseHandle(hold);
    }

    std::string temporary_folder() const { return folder + "\\temp"; }

    // What is in the exe's temporary folder now, by name.
    std::vector<std::string> left_in_temporary_folder() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(temporary_folder()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::string folder;
    std::string program = exe;  // the exe run: another copy beside the stand-ins, elsewhere
    HANDLE error_to = nullptr;  // its standard error, when not the file stderr
    Bytes image;
    std::vector<HANDLE> holds;  // the held units' files
};

class RunOnWine : public WineExe, public testing::WithParamInterface<WineCase> {
protected:
    void SetUp() override { prepare(GetParam().name); }
};

TEST_P(RunOnWine, PrintsReturnsAndCallsWhatTheOracleSays)
{
    const WineCase& c = GetParam();
    const Expected expected = expected_of(c, image);
    const ExeRun actual = run_exe(c);

    EXPECT_EQ(actual.err, with_crlf(expected.run.err));
    EXPECT_EQ(actual.status, expected.run.status);
    EXPECT_EQ(actual.out, with_crlf(expected.out));
    // Every line starts with the DLL that wrote it: a DLL missing from the
    // record is Wine's own, run in place of the stand-in.
    EXPECT_EQ(actual.record.lines, expected.run.log);
    // Each file opened is closed before the next one opens, which then gets
    // the same handle value.
    EXPECT_LE(actual.record.opened_handles.size(), 1u);
    // Only --each starts another process, and not when it refuses.
    EXPECT_EQ(actual.children.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Runs, RunOnWine, testing::ValuesIn(with_strict(wine_cases, false)),
                         [](const testing::TestParamInfo<WineCase>& case_info) {
                             return std::string(case_info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Strict, RunOnWine, testing::ValuesIn(with_strict(wine_cases, true)),
                         [](const testing::TestParamInfo<WineCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

// The usage lines name the program as it was started, and so does the pointer
// to --help that follows them where the command line held an option.
class UsageOnWine : public WineExe {
protected:
    void SetUp() override { prepare("usage_lines"); }
};

TEST_F(UsageOnWine, PointsToTheHelpOnlyAfterOptions)
{
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, usage_text(exe)},
        {{"--watch"}, "--watch needs an image or erase after the options\n" + usage_after_options_text(exe)},
        {{"--wacth"}, "unknown option --wacth\n" + usage_after_options_text(exe)},
        {{"--port"}, "option --port needs a value\n" + usage_after_options_text(exe)},
    };
    for (const auto& c : cases) {
        const ExeRun actual = run_exe({"usage_lines", {unit_0123}, -1, false, {}, c.args});
        EXPECT_EQ(actual.err, with_crlf(c.err)) << testing::PrintToString(c.args);
        EXPECT_EQ(actual.status, 1);
        EXPECT_EQ(actual.out, "");
    }
}

class StrictImageOnWine : public WineExe {
protected:
    void SetUp() override { prepare("strict_image"); }
};

// --strict refuses an image that holds no whole page, named as such, before any
// search: the stand-ins are never called. Without --strict it flashes as ever.
TEST_F(StrictImageOnWine, RefusesAnImageWithoutAPageBeforeTheSearch)
{
    for (const std::size_t size : {std::size_t{0}, std::size_t{11}, std::size_t{11 + 2047}}) {
        write_file(folder + "\\short.bin", patterned_image(size));
        const ExeRun actual = run_exe({"strict_image", {unit_0123}, 0, false, {}, {"--strict", "short.bin"}});
        EXPECT_EQ(actual.err, with_crlf("firmware short.bin is empty or cut short: " + std::to_string(size) +
                                        " bytes, not one page\n"))
            << size;
        EXPECT_EQ(actual.status, 1) << size;
        EXPECT_EQ(actual.record.lines, Log{}) << size;
    }
    const ExeRun plain = run_exe({"strict_image", {unit_0123}, 0, false, {}, {"short.bin"}});
    EXPECT_EQ(plain.err, with_crlf("continuing with flashing\nerased\n"));
    EXPECT_EQ(plain.status, 0);
}

// A Ctrl-C that arrives while the stand-ins hold a call: the run stops at the
// next step and says what it left the unit holding.
struct InterruptCase {
    WineCase run;
    std::string hold;  // "write N", or "set 0": the first search
    std::string err;
};

void PrintTo(const InterruptCase& c, std::ostream* out)
{
    *out << c.run.name;
}

const InterruptCase interrupt_cases[] = {
    {{"interrupted_while_searching", {hub}, -1, false, {}, {"image.bin"}},
     "set 0",
     "open usb failed, trying again\ninterrupted while searching; the unit was not touched\n"},
    {{"interrupted_after_the_erase", {unit_0123}, 0, false, {}, {"image.bin"}},
     "write 0",
     "continuing with flashing\nerased\ninterrupted after the erase; flash the unit again\n"},
    {{"interrupted_erasing", {unit_0123}, 0, false, {}, {"erase"}},
     "write 0",
     "continuing with flashing\nerased\ninterrupted after the erase; erase the unit again\n"},
    // Writes 4 to 35 are page 0's chunks.
    {{"interrupted_after_page_0", {unit_0123}, 0, false, {}, {"image.bin"}},
     "write 35",
     "continuing with flashing\nerased\npage: 0  \ninterrupted after page 0; the unit holds part of the image, flash "
     "it again\n"},
};

// The record of the run as far as the held call, and the stand-in's line that
// the interrupt came through while it held.
Log interrupted_record(const InterruptCase& c, const Bytes& image)
{
    Log record;
    if (c.hold == "set 0") {
        // The first search, held as its set was built: the walk goes on to its end.
        add_walk(record, c.run.devices, c.run.match, false);
        record.insert(record.begin() + 1, "setupapi held until an interrupt: seen");
        return record;
    }
    int writes = std::stoi(c.hold.substr(c.hold.find(' ') + 1));
    for (const std::string& line : expected_of(c.run, image).run.log) {
        record.push_back(line);
        if (line.rfind("winusb WinUsb_WritePipe ", 0) == 0 && writes-- == 0)
            break;
    }
    record.push_back("winusb held until an interrupt: seen");
    return record;
}

class InterruptOnWine : public WineExe, public testing::WithParamInterface<InterruptCase> {
protected:
    void SetUp() override { prepare(GetParam().run.name); }
};

TEST_P(InterruptOnWine, SaysWhatItLeftAndEndsAsCtrlCEnds)
{
    const InterruptCase& c = GetParam();
    const ExeRun actual = run_exe(c.run, c.hold);

    EXPECT_EQ(actual.err, with_crlf(c.err));
    EXPECT_EQ(actual.status, static_cast<int>(0xC000013A));  // STATUS_CONTROL_C_EXIT
    EXPECT_EQ(actual.out, "");
    EXPECT_EQ(actual.record.lines, interrupted_record(c, image));
}

INSTANTIATE_TEST_SUITE_P(Interrupts, InterruptOnWine, testing::ValuesIn(interrupt_cases),
                         [](const testing::TestParamInfo<InterruptCase>& case_info) {
                             return std::string(case_info.param.run.name);
                         });

// --each: the exe lists the units, starts itself with --port once per ready
// unit, relays each one's lines behind its name and sums them up in the order
// of the listing. A Ctrl-C while every child is held reaches them all.
struct StationCase {
    const char* name;
    std::vector<std::string> devices;  // instance IDs, in enumeration order
    std::vector<std::string> args;
    std::optional<Fault> fault = {};  // in every child's run
    std::string hold = {};            // "write N": each child is held there, "set 0": the station's
                                      // first listing; then Ctrl-C is sent
    std::string child_err = {};       // with a hold on the children: what each one says
};

void PrintTo(const StationCase& c, std::ostream* out)
{
    *out << c.name;
}

const StationCase station_cases[] = {
    {"each_flashes_every_unit", {hub, unit_0123, mouse, unit_0456, unit_0321}, {"--each", "image.bin"}},
    {"each_with_a_unit_not_bound",
     {unit_0456, hub, unit_7777, unit_0123, mouse, unit_6666, unit_0321},
     {"--each", "image.bin", "all"}},
    {"each_erases_all", {unit_0321, unit_0123, unit_7777, unit_0456}, {"--each", "erase", "all"}},
    {"each_strict", {unit_0123, unit_0456}, {"--strict", "--each", "image.bin"}},
    {"each_every_child_fails", {unit_0456, unit_7777, unit_0123}, {"--each", "image.bin"}, Fault{10, 63}},
    {"each_no_unit", {hub, mouse}, {"--each", "image.bin"}},
    {"each_interrupted_while_searching", {hub, mouse}, {"--each", "image.bin"}, {}, "set 0"},
    // Writes 4 to 35 are page 0's chunks.
    {"each_interrupted",
     {unit_0123, unit_7777, hub, unit_0456, unit_0321},
     {"--each", "image.bin"},
     {},
     "write 35",
     "continuing with flashing\nerased\npage: 0  \ninterrupted after page 0; the unit holds part of the image, flash "
     "it again\n"},
};

// A unit's serial: the last part of its instance ID.
std::string serial_of(const std::string& id)
{
    return id.substr(id.rfind('\\') + 1);
}

// A unit's state as --list says it.
std::string state_of(const std::string& id)
{
    if (on_another_service(id))
        return "not bound to WinUSB";
    if (!file_of(id))
        return without_driver(id) ? "no driver installed" : "error 2";
    if (file_of(id)->held)
        return "busy";
    return bound_to_winusb(id) ? "ready" : "not bound to WinUSB";
}

std::string without_cr(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c != '\r')
            out += c;
    }
    return out;
}

struct StationExpected {
    int status = -1;
    std::string own;                             // the station's own lines: retries, give-up, summary
    std::map<std::string, std::string> relayed;  // what each unit's child said, by the unit's name
    Log record;                                  // the station's listings
    std::vector<Log> children;                   // each child's record, in order
    int holders = 0;                             // the processes that reach the hold
};

// What the station must print, return and call: each unit's child is the run
// of the exe with --port and the station's words, worked out as any run is.
StationExpected expected_station(const StationCase& c, const Bytes& image)
{
    const Options options = options_of(c.args);
    StationExpected expected;
    if (c.hold == "set 0") {
        // Held as its first listing's set was built: the walk goes on to its end.
        add_walk(expected.record, c.devices, -1, true);
        expected.record.insert(expected.record.begin() + 1, "setupapi held until an interrupt: seen");
        expected.own = std::string(flasher::winusb_build_values.retry_message) +
                       "interrupted while searching; the unit was not touched\n";
        expected.status = static_cast<int>(0xC000013A);
        expected.holders = 1;
        return expected;
    }
    if (std::none_of(c.devices.begin(), c.devices.end(), ours)) {
        for (int attempt = 0; attempt < 16; ++attempt) {
            add_walk(expected.record, c.devices, -1, true);
            expected.own += flasher::winusb_build_values.retry_message;
        }
        expected.own += flasher::winusb_build_values.give_up_message;
        expected.status = 1;
        return expected;
    }
    add_walk(expected.record, c.devices, -1, true);
    bool all_done = true;
    for (int index = 0; index < static_cast<int>(c.devices.size()); ++index) {
        const std::string& id = c.devices[static_cast<std::size_t>(index)];
        if (!ours(id))
            continue;
        const std::string name = id + " " + serial_of(id);
        std::string ending = "failed: " + state_of(id);
        if (state_of(id) == "ready") {
            ++expected.holders;
            std::vector<std::string> child_args{"--port", id};
            if (options.strict)
                child_args.push_back("--strict");
            child_args.insert(child_args.end(), options.words.begin(), options.words.end());
            const WineCase child{c.name, c.devices, index, false, c.fault, child_args};
            if (c.hold.empty()) {
                const RunTrace run = expected_of(child, image).run;
                expected.relayed[name] = run.err;
                expected.children.push_back(run.log);
                const Log lines = lines_of(run.err);
                ending = run.status == 0 ? "done" : "failed: " + (lines.empty() ? std::string() : lines.back());
            } else {
                expected.relayed[name] = c.child_err;
                expected.children.push_back(interrupted_record({child, c.hold, c.child_err}, image));
                ending = "interrupted";
            }
        }
        all_done = all_done && ending == "done";
        expected.own += name + ": " + ending + "\n";
    }
    // Once, after the unit lines, when a unit needs WinUSB bound.
    if (std::any_of(c.devices.begin(), c.devices.end(), [](const std::string& id) {
            const std::string state = state_of(id);
            return ours(id) && (state == "not bound to WinUSB" || state == "no driver installed");
        }))
        expected.own += not_bound_hint;
    std::sort(expected.children.begin(), expected.children.end());
    expected.status = !c.hold.empty() ? static_cast<int>(0xC000013A) : all_done ? 0 : 1;
    return expected;
}

// The station's standard error, its returns taken out, taken apart: what was
// relayed for each unit, its prefix taken off, and the lines that are no
// unit's, in order.
struct Relayed {
    std::map<std::string, std::string> units;
    std::string rest;
};

Relayed take_apart(const std::string& err, const std::map<std::string, std::string>& names)
{
    Relayed relayed;
    for (const std::string& line : lines_of(without_cr(err))) {
        auto unit = names.begin();
        while (unit != names.end() && line.rfind("[" + unit->first + "] ", 0) != 0)
            ++unit;
        if (unit == names.end())
            relayed.rest += line + "\n";
        else
            relayed.units[unit->first] += line.substr(unit->first.size() + 3) + "\n";
    }
    return relayed;
}

class StationOnWine : public WineExe, public testing::WithParamInterface<StationCase> {
protected:
    void SetUp() override { prepare(GetParam().name); }
};

TEST_P(StationOnWine, RunsEachReadyUnitOnceAndSumsUp)
{
    const StationCase& c = GetParam();
    const StationExpected expected = expected_station(c, image);
    const ExeRun actual = run_exe({c.name, c.devices, -1, false, c.fault, c.args}, c.hold, expected.holders);

    // Every line the station writes ends as a Windows console program's do,
    // the relayed ones too.
    EXPECT_EQ(actual.err, with_crlf(without_cr(actual.err)));
    const Relayed relayed = take_apart(actual.err, expected.relayed);
    EXPECT_EQ(relayed.rest, expected.own);
    EXPECT_EQ(relayed.units, expected.relayed);
    EXPECT_EQ(actual.status, expected.status);
    EXPECT_EQ(actual.out, "");
    EXPECT_EQ(actual.record.lines, expected.record);
    EXPECT_LE(actual.record.opened_handles.size(), 1u);
    // One child per ready unit, each with its own unit's whole run.
    // The image's copy went with the station and its children.
    EXPECT_EQ(left_in_temporary_folder(), std::vector<std::string>{});
    ASSERT_EQ(actual.children.size(), expected.children.size());
    for (std::size_t child = 0; child < actual.children.size(); ++child) {
        EXPECT_EQ(actual.children[child].lines, expected.children[child]) << "child " << child;
        EXPECT_LE(actual.children[child].opened_handles.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Stations, StationOnWine, testing::ValuesIn(with_strict(station_cases, false)),
                         [](const testing::TestParamInfo<StationCase>& case_info) {
                             return std::string(case_info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Strict, StationOnWine, testing::ValuesIn(with_strict(station_cases, true)),
                         [](const testing::TestParamInfo<StationCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

// --report: the record flasher-winusb.exe writes, field by field, with its
// program's name and its unit's instance ID. The digest is sha256sum's of
// patterned_image(11 + 2048 + 16), the image every case here flashes, worked
// out on Linux apart from any code of ours.
const std::string image_sha256 = "e887be0e122ba1de74afa9bc00c08d6abbfb0da1b71127e7bf627b6b4eda3ce2";

struct ReportCase {
    WineCase run;
    std::string result;
    std::string message;
    int pages;
    int status;
};

void PrintTo(const ReportCase& c, std::ostream* out)
{
    *out << c.run.name;
}

const ReportCase report_cases[] = {
    {{"report_done", {hub, unit_0123}, 1, false, {}, {"--report", "report.jsonl", "image.bin"}}, "done", "", 1, 0},
    {{"report_chunk_moves_short",
      {unit_0456},
      0,
      false,
      Fault{10, 63},
      {"--report", "report.jsonl", "image.bin", "all"}},
     "failed",
     "error during flashing",
     0,
     1},
    {{"report_no_unit", {hub, mouse}, -1, false, {}, {"--report", "report.jsonl", "image.bin"}},
     "failed",
     "open usb failed",
     0,
     1},
};

class WineReport : public WineExe, public testing::WithParamInterface<ReportCase> {
protected:
    void SetUp() override { prepare(GetParam().run.name); }
};

TEST_P(WineReport, RecordsTheRunWithTheImagesDigest)
{
    const ReportCase& c = GetParam();
    const ExeRun actual = run_exe(c.run);
    EXPECT_EQ(actual.status, c.status);

    const std::vector<std::string> lines = lines_of(text_in(folder + "\\report.jsonl"));
    ASSERT_EQ(lines.size(), 1u) << actual.err;
    const nlohmann::json record = nlohmann::json::parse(lines[0], nullptr, false);
    ASSERT_TRUE(record.is_object()) << lines[0];
    EXPECT_TRUE(std::regex_match(record.value("time", ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << lines[0];
    EXPECT_TRUE(record["seconds"].is_number());
    std::array<char, MAX_COMPUTERNAME_LENGTH + 1> host{};
    DWORD host_length = host.size();
    GetComputerNameA(host.data(), &host_length);
    EXPECT_EQ(record["host"], std::string(host.data(), host_length));
    EXPECT_EQ(record["program"], "flasher-winusb");
    EXPECT_EQ(record["version"], flasher::flasher_version);
    const bool found = c.run.match >= 0;
    const std::string unit = found ? c.run.devices[static_cast<std::size_t>(c.run.match)] : std::string();
    EXPECT_EQ(record["location"], found ? nlohmann::json(unit) : nlohmann::json(nullptr));
    EXPECT_EQ(record["serial"], found ? nlohmann::json(unit.substr(unit.rfind('\\') + 1)) : nlohmann::json(nullptr));
    EXPECT_EQ(record["ids"], "2dff:d501");
    EXPECT_EQ(record["action"], "flash");
    EXPECT_EQ(record["erase_all"], c.run.args.back() == "all");
    EXPECT_EQ(record["image"], "image.bin");
    EXPECT_EQ(record["image_bytes"], image.size());
    EXPECT_EQ(record["image_sha256"], image_sha256);
    EXPECT_EQ(record["result"], c.result);
    EXPECT_EQ(record["message"], c.message);
    EXPECT_EQ(record["pages"], c.pages);
}

INSTANTIATE_TEST_SUITE_P(Reports, WineReport, testing::ValuesIn(report_cases),
                         [](const testing::TestParamInfo<ReportCase>& case_info) {
                             return std::string(case_info.param.run.name);
                         });

// --metrics: the Windows exe keeps the same file, replaced whole: a file
// already there (a last station's, far longer) gives way to the station's
// last figures, and nothing of the new file's making is left beside it.
class WineMetrics : public WineExe {
protected:
    void SetUp() override { prepare("each_metrics"); }
};

TEST_F(WineMetrics, ReplacesTheFileWholeWithTheStationsFigures)
{
    const std::string path = folder + "\\flasher.prom";
    write_file(path, Bytes(100000, '#'));
    const WineCase station{"each_metrics",
                           {unit_0123, unit_7777, hub, unit_0456},
                           -1,
                           false,
                           {},
                           {"--each", "--metrics", "flasher.prom", "image.bin"}};
    const ExeRun actual = run_exe(station);
    EXPECT_EQ(actual.status, 1) << actual.err;

    // The lines that are samples, by series: the counts as the summary says them.
    std::map<std::string, std::string> samples;
    const std::string text = text_in(path);
    for (const std::string& line : lines_of(text)) {
        if (line.rfind("flasher_", 0) == 0)
            samples[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
    }
    EXPECT_EQ(text.substr(0, 2), "# ") << text;
    EXPECT_EQ(samples["flasher_units_total{result=\"done\"}"], "2") << text;
    EXPECT_EQ(samples["flasher_units_total{result=\"failed\"}"], "1") << text;
    EXPECT_EQ(samples["flasher_units_total{result=\"interrupted\"}"], "0") << text;
    EXPECT_EQ(samples["flasher_units_running"], "0") << text;
    EXPECT_EQ(samples["flasher_units_waiting"], "0") << text;
    EXPECT_EQ(samples["flasher_unit_duration_seconds_count"], "2") << text;
    EXPECT_EQ(samples["flasher_unit_duration_seconds_bucket{le=\"+Inf\"}"], "2") << text;
    EXPECT_EQ(samples["flasher_image_info{image=\"image.bin\",sha256=\"" + image_sha256 + "\"}"], "1") << text;
    EXPECT_EQ(text.substr(text.size() - 38), "flasher_unit_duration_seconds_count 2\n");

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("flasher.prom", 0) == 0)
            names.push_back(name);
    }
    EXPECT_EQ(names, std::vector<std::string>{"flasher.prom"});
}

// --report on a full file system (a small tmpfs the fixture mounts and fills):
// no room can be set aside for the record, so no unit is searched for, let
// alone erased; a station starts no child.
class WineFullDisk : public WineExe {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(windows_path(WINE_FULL_DISK_DIR "/filler")))
            GTEST_SKIP() << "no full file system: mounting it needs root";
        prepare(testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    const std::string report = windows_path(WINE_FULL_DISK_DIR "/") + "runs.jsonl";
};

TEST_F(WineFullDisk, ASingleRunSaysSoAndSearchesForNoUnit)
{
    const ExeRun actual =
        run_exe({"full_disk_single", {hub, unit_0123}, 1, false, {}, {"--report", report, "image.bin"}});
    EXPECT_EQ(actual.status, 1);
    EXPECT_EQ(actual.err, with_crlf("cannot write report " + report + "\n"));
    EXPECT_EQ(actual.record.lines, Log{});
}

TEST_F(WineFullDisk, EachStartsNoUnitAndSaysWhy)
{
    const ExeRun actual =
        run_exe({"full_disk_each", {hub, unit_0123}, 1, false, {}, {"--report", report, "--each", "image.bin"}});
    EXPECT_EQ(actual.status, 1);
    const std::vector<std::string> lines = lines_of(without_cr(actual.err));
    ASSERT_GE(lines.size(), 2u) << actual.err;
    EXPECT_EQ(lines.back().substr(lines.back().find(": ") + 2), "failed: cannot write report " + report);
    EXPECT_TRUE(actual.children.empty());
}

// --watch: the station takes the unit attached when it starts, then one
// plugged in after the first one's result line, each with its own whole run,
// and ends by itself once the count of units is done.
class WineWatch : public WineExe {
protected:
    void SetUp() override { prepare("watch_count_2"); }
};

TEST_F(WineWatch, FlashesEachUnitAsItArrivesUntilTheCount)
{
    const std::string arrived = folder + "\\arrived";
    const WineCase station{"watch_count_2",
                           {hub, unit_0123, mouse, unit_0456 + "@" + arrived},
                           -1,
                           false,
                           {},
                           {"--watch", "--count", "2", "image.bin"}};
    const std::string first = unit_0123 + " 0123";
    const std::string second = unit_0456 + " 0456";
    const ExeRun actual = run_exe(station, {}, 1, [&](HANDLE) {
        // The second unit is plugged in once the first one's run has ended.
        for (int waited = 0; waited < 600; ++waited) {
            if (without_cr(text_in(folder + "\\stderr")).find(first + ": done\n") != std::string::npos)
                break;
            Sleep(100);
        }
        write_file(arrived, {});
    });

    const RunTrace first_run =
        expected_of({"watch_count_2", {hub, unit_0123, mouse}, 1, false, {}, {"--port", unit_0123, "image.bin"}}, image)
            .run;
    const RunTrace second_run =
        expected_of(
            {"watch_count_2", {hub, unit_0123, mouse, unit_0456}, 3, false, {}, {"--port", unit_0456, "image.bin"}},
            image)
            .run;
    EXPECT_EQ(actual.err, with_crlf(without_cr(actual.err)));
    const Relayed relayed = take_apart(actual.err, {{first, {}}, {second, {}}});
    EXPECT_EQ(relayed.rest, "waiting for units; Ctrl-C stops\n" + first + ": done\n" + second +
                                ": done\n2 done, 0 failed, 0 interrupted\n");
    EXPECT_EQ(relayed.units, (std::map<std::string, std::string>{{first, first_run.err}, {second, second_run.err}}));
    EXPECT_EQ(actual.status, 0);
    EXPECT_EQ(actual.out, "");
    // The station only lists the units: it writes to none.
    for (const std::string& line : actual.record.lines)
        EXPECT_EQ(line.find("WritePipe"), std::string::npos) << line;
    std::vector<Log> expected_children{first_run.log, second_run.log};
    std::sort(expected_children.begin(), expected_children.end());
    ASSERT_EQ(actual.children.size(), 2u);
    for (std::size_t child = 0; child < actual.children.size(); ++child)
        EXPECT_EQ(actual.children[child].lines, expected_children[child]) << "child " << child;
}

// --watch with a unit on another driver, which WinUSB refuses or Windows
// names as another service: its waiting line, then what to do; a unit plugged
// in after that is flashed as ever.
class WineWatchNotBound : public WineExe, public testing::WithParamInterface<std::string> {
protected:
    void SetUp() override { prepare("watch_not_bound_" + serial_of(GetParam())); }
};

TEST_P(WineWatchNotBound, SaysWhatToDoAfterTheWaitingLine)
{
    const std::string& not_bound = GetParam();
    const std::string arrived = folder + "\\arrived";
    const std::string waiting = not_bound + " " + serial_of(not_bound) + ": waiting: not bound to WinUSB\n";
    const std::string unit = unit_0123 + " 0123";
    const ExeRun actual =
        run_exe({"watch_not_bound",
                 {not_bound, unit_0123 + "@" + arrived},
                 -1,
                 false,
                 {},
                 {"--watch", "--count", "1", "image.bin"}},
                {}, 1, [&](HANDLE) {
                    // The second unit is plugged in once the first one's lines are out.
                    for (int waited = 0; waited < 600; ++waited) {
                        if (without_cr(text_in(folder + "\\stderr")).find(not_bound_hint) != std::string::npos)
                            break;
                        Sleep(100);
                    }
                    write_file(arrived, {});
                });
    const RunTrace run =
        expected_of({"watch_not_bound", {not_bound, unit_0123}, 1, false, {}, {"--port", unit_0123, "image.bin"}},
                    image)
            .run;
    const Relayed relayed = take_apart(actual.err, {{unit, {}}});
    EXPECT_EQ(relayed.rest, "waiting for units; Ctrl-C stops\n" + waiting + not_bound_hint + unit +
                                ": done\n1 done, 0 failed, 0 interrupted\n");
    EXPECT_EQ(relayed.units, (std::map<std::string, std::string>{{unit, run.err}}));
    EXPECT_EQ(actual.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Units, WineWatchNotBound, testing::Values(unit_7777, unit_6666),
                         [](const testing::TestParamInfo<std::string>& case_info) {
                             return case_info.param == unit_6666 ? std::string("another_service")
                                                                 : std::string("refused_by_winusb");
                         });

// --watch stopped by the console's interrupts, as the Linux build's station
// is by Ctrl-C and SIGTERM (tests/station/watch_test.cpp, Stopped): while idle
// (held as it lists the units a second time) and while two units flash (each
// child held at a chunk of page 0). The same lines, results and totals; the
// status is Ctrl-C's exit code where Linux gives 128 + the signal, and the
// records say interrupted. Ctrl-Break, which the program takes as Ctrl-C,
// ends it the same way.
struct WatchStopCase {
    const char* name;
    std::vector<std::string> devices;
    std::string hold;  // "set 1": the station's second listing; "write 5": each child's chunk
    int holders;
    bool ctrl_break = false;  // Ctrl-Break in place of Ctrl-C
};

void PrintTo(const WatchStopCase& c, std::ostream* out)
{
    *out << c.name;
}

const WatchStopCase watch_stop_cases[] = {
    {"watch_ctrl_c_while_idle", {hub, mouse}, "set 1", 1},
    {"watch_ctrl_c_while_two_flash", {unit_0123, hub, unit_0456}, "write 5", 2},
    {"watch_ctrl_break_while_idle", {hub, mouse}, "set 1", 1, true},
    {"watch_ctrl_break_while_two_flash", {unit_0123, hub, unit_0456}, "write 5", 2, true},
};

// Ctrl-Break to the station and its runs, as Windows' console delivers it: a
// thread of each process that shares the console, started at CtrlRoutine with
// the event. Wine 8's GenerateConsoleCtrlEvent refuses to send Ctrl-Break (to
// a process group of its own too).
void send_ctrl_break(HANDLE station)
{
    std::vector<HANDLE> processes{station};
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE) << GetLastError();
    PROCESSENTRY32W process{};
    process.dwSize = sizeof process;
    for (BOOL more = Process32FirstW(snapshot, &process); more; more = Process32NextW(snapshot, &process)) {
        if (process.th32ParentProcessID == GetProcessId(station))
            processes.push_back(OpenProcess(PROCESS_ALL_ACCESS, FALSE, process.th32ProcessID));
    }
    CloseHandle(snapshot);
    // kernelbase.dll is at the same address in every process of the word size.
    const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("kernelbase.dll"), "CtrlRoutine")));
    ASSERT_NE(routine, nullptr);
    for (HANDLE target : processes) {
        const HANDLE thread =
            CreateRemoteThread(target, nullptr, 0, routine, reinterpret_cast<void*>(CTRL_BREAK_EVENT), 0, nullptr);
        EXPECT_NE(thread, nullptr) << "cannot send Ctrl-Break: error " << GetLastError();
        if (thread)
            CloseHandle(thread);
        if (target != station)
            CloseHandle(target);
    }
}

class WatchStoppedOnWine : public WineExe, public testing::WithParamInterface<WatchStopCase> {
protected:
    void SetUp() override { prepare(GetParam().name); }
};

TEST_P(WatchStoppedOnWine, ResultsThenTotalsThenEndsAsCtrlCEnds)
{
    const WatchStopCase& c = GetParam();
    const WineCase station{c.name, c.devices, -1, false, {}, {"--watch", "--report", "report.jsonl", "image.bin"}};
    const ExeRun actual =
        c.ctrl_break ? run_exe(station, c.hold, c.holders, {}, send_ctrl_break) : run_exe(station, c.hold, c.holders);

    std::map<std::string, std::string> names;
    std::vector<std::string> own{"waiting for units; Ctrl-C stops"};
    for (const std::string& id : c.devices) {
        if (ours(id)) {
            names[id + " " + serial_of(id)] = {};
            own.push_back(id + " " + serial_of(id) + ": interrupted");
        }
    }
    own.push_back("0 done, 0 failed, " + std::to_string(names.size()) + " interrupted");
    const Relayed relayed = take_apart(actual.err, names);
    std::vector<std::string> own_lines = lines_of(relayed.rest);
    if (own_lines.size() > 2)
        std::sort(own_lines.begin() + 1, own_lines.end() - 1);
    std::sort(own.begin() + 1, own.end() - 1);
    EXPECT_EQ(own_lines, own) << actual.err;
    for (const auto& [name, lines] : relayed.units)
        EXPECT_EQ(lines, "continuing with flashing\nerased\ninterrupted after the erase; flash the unit again\n")
            << name;
    EXPECT_EQ(relayed.units.size(), names.size());
    EXPECT_EQ(actual.status, static_cast<int>(0xC000013A));
    // Both runs append their records at the same moment, and Wine 8 may keep
    // only one whole (see whole_records): only their results are held here.
    const std::vector<std::string> records = whole_records(lines_of(text_in(folder + "\\report.jsonl")));
    EXPECT_LE(records.size(), names.size()) << actual.err;
    EXPECT_EQ(records.empty(), names.empty()) << actual.err;
    for (const std::string& line : records)
        EXPECT_EQ(nlohmann::json::parse(line, nullptr, false).value("result", ""), "interrupted") << line;
    EXPECT_EQ(left_in_temporary_folder(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Watch, WatchStoppedOnWine, testing::ValuesIn(watch_stop_cases),
                         [](const testing::TestParamInfo<WatchStopCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

// --watch with units that come, go, come back, wait and hang, as the Linux
// build's station has them (tests/station/watch_test.cpp): the same lines and
// results. Each waits for the station's line, or for listings of its own after
// it (its record), before the next change of the units.
class WatchUnitsOnWine : public WineExe {
protected:
    void SetUp() override { prepare(testing::UnitTest::GetInstance()->current_test_info()->name()); }
    void TearDown() override
    {
        set_variable("FLASHER_STANDIN_DETACH", "");
        set_variable("FLASHER_STANDIN_HANG", "");
        WineExe::TearDown();
    }

    // Once the station's standard error holds `line` (a minute at most, a hang guard).
    void wait_for_line(const std::string& line)
    {
        for (int polls = 0; polls < 3000; ++polls) {
            for (const std::string& said : lines_of(without_cr(text_in(folder + "\\stderr"))))
                if (said == line)
                    return;
            Sleep(20);
        }
        ADD_FAILURE() << "no line " << line;
    }

    // The listings the station has made to their end so far.
    int listings(HANDLE station)
    {
        const Log lines = lines_of(text_in(folder + "\\record." + std::to_string(GetProcessId(station))));
        return static_cast<int>(
            std::count(lines.begin(), lines.end(), "setupapi SetupDiDestroyDeviceInfoList set=ours"));
    }

    // Once the station has listed the units twice more: one listing at least
    // began after this call.
    void wait_for_two_listings(HANDLE station)
    {
        const int before = listings(station);
        for (int polls = 0; polls < 3000 && listings(station) < before + 2; ++polls)
            Sleep(20);
    }

    // The station's own lines, what was relayed for each unit taken out.
    Relayed lines_of_station(const ExeRun& run, const std::vector<std::string>& ids)
    {
        std::map<std::string, std::string> names;
        for (const std::string& id : ids)
            names[id + " " + serial_of(id)] = {};
        return take_apart(run.err, names);
    }
};

// The unit goes in the middle of page 0: its run fails at the next write. Back
// again once the station has seen it gone, it is a new attachment, flashed
// whole.
TEST_F(WatchUnitsOnWine, AUnitDetachedPartWayFailsAndIsFlashedAgainWhenItComesBack)
{
    const std::string gone = folder + "\\gone";
    const std::string back = folder + "\\back";
    set_variable("FLASHER_STANDIN_DETACH", "5 " + gone);
    const WineCase station{"watch_detached",
                           {hub, unit_0123 + ">" + gone, unit_0123 + "@" + back},
                           -1,
                           false,
                           {},
                           {"--watch", "--count", "1", "image.bin"}};
    const std::string name = unit_0123 + " 0123";
    const ExeRun actual = run_exe(station, {}, 1, [&](HANDLE process) {
        wait_for_line(name + ": failed: error during flashing");
        wait_for_two_listings(process);
        write_file(back, {});
    });

    const Relayed relayed = lines_of_station(actual, {unit_0123});
    EXPECT_EQ(relayed.rest, "waiting for units; Ctrl-C stops\n" + name + ": failed: error during flashing\n" + name +
                                ": done\n1 done, 1 failed, 0 interrupted\n");
    const RunTrace whole =
        expected_of({"watch_detached", {hub, unit_0123}, 1, false, {}, {"--port", unit_0123, "image.bin"}}, image).run;
    EXPECT_EQ(relayed.units.at(name), "continuing with flashing\nerased\nerror during flashing\n" + whole.err);
    EXPECT_EQ(actual.status, 0);
}

// A unit bound to another driver waits, said once; a ready one that comes
// later is taken at once.
TEST_F(WatchUnitsOnWine, AUnitNotBoundWaitsOnceWhileAReadyOneIsTaken)
{
    const std::string arrived = folder + "\\arrived";
    const WineCase station{"watch_waiting",
                           {unit_7777, hub, unit_0123 + "@" + arrived},
                           -1,
                           false,
                           {},
                           {"--watch", "--count", "1", "image.bin"}};
    const ExeRun actual = run_exe(station, {}, 1, [&](HANDLE) {
        wait_for_line(unit_7777 + " 7777: waiting: not bound to WinUSB");
        write_file(arrived, {});
    });

    const Relayed relayed = lines_of_station(actual, {unit_0123, unit_7777});
    EXPECT_EQ(relayed.rest, "waiting for units; Ctrl-C stops\n" + unit_7777 + " 7777: waiting: not bound to WinUSB\n" +
                                not_bound_hint + unit_0123 + " 0123: done\n1 done, 0 failed, 0 interrupted\n");
    EXPECT_EQ(relayed.units.count(unit_7777 + " 7777"), 0u);
    EXPECT_EQ(actual.status, 0);
}

// A chunk that hangs: WinUSB gives up once the pipe's timeout has passed (the
// transfer's 1000 ms, which the back-end sets), and the run fails as a short
// write fails; the other unit's run goes on to its end.
TEST_F(WatchUnitsOnWine, AChunkThatHangsUntilThePipeTimeoutFailsThatUnit)
{
    set_variable("FLASHER_STANDIN_HANG", "5 " + folder + "\\hung");
    const std::string arrived = folder + "\\arrived";
    const WineCase station{"watch_hang", {unit_0123, hub, unit_0456 + "@" + arrived}, -1, false,
                           {},           {"--watch", "--count", "1", "image.bin"}};
    const std::string first = unit_0123 + " 0123";
    const ExeRun actual = run_exe(station, {}, 1, [&](HANDLE) {
        wait_for_line(first + ": failed: error during flashing");
        write_file(arrived, {});
    });

    const Relayed relayed = lines_of_station(actual, {unit_0123, unit_0456});
    EXPECT_EQ(relayed.rest, "waiting for units; Ctrl-C stops\n" + first + ": failed: error during flashing\n" +
                                unit_0456 + " 0456: done\n1 done, 1 failed, 0 interrupted\n");
    EXPECT_EQ(relayed.units.at(first), "continuing with flashing\nerased\nerror during flashing\n");
    EXPECT_EQ(actual.status, 0);
}

// A station ended part-way by TerminateProcess, as a crash or Task Manager
// ends it: no job object ties its children to it, so each goes on with its
// unit to the end, its lines dropped with no one to read them, and appends
// its own record to the station's report. The image's copy that they flash
// lasts as long as the last of them, and then nothing of it is left.
class WineStationKilled : public WineExe {
protected:
    void SetUp() override { prepare("each_station_killed"); }
    void TearDown() override
    {
        set_variable("FLASHER_STANDIN_RELEASE", "");
        WineExe::TearDown();
    }
};

TEST_F(WineStationKilled, ItsChildrenFlashTheirUnitsAndKeepTheirRecords)
{
    const std::string released = folder + "\\released";
    const std::string report = folder + "\\report.jsonl";
    const std::vector<std::string> devices{unit_0123, hub, unit_0456};
    const WineCase station{
        "each_station_killed", devices, -1, false, {}, {"--report", "report.jsonl", "--each", "image.bin"}};
    set_variable("FLASHER_STANDIN_RELEASE", released);
    // Each child is held at a chunk of page 0 until the station is gone.
    std::vector<std::string> while_held;
    std::vector<std::string> after_children;
    const ExeRun actual = run_exe(station, "write 5", 2, {}, [&](HANDLE process) {
        while_held = left_in_temporary_folder();
        // The children, known by their records' names, held before they can end.
        const std::string own = "record." + std::to_string(GetProcessId(process));
        std::vector<HANDLE> children;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("record.", 0) == 0 && name != own)
                children.push_back(OpenProcess(SYNCHRONIZE, FALSE, std::stoul(name.substr(7))));
        }
        TerminateProcess(process, 9);
        WaitForSingleObject(process, 60000);
        write_file(released, {});
        for (HANDLE child : children) {
            EXPECT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
            CloseHandle(child);
        }
        EXPECT_EQ(children.size(), 2u);
        after_children = left_in_temporary_folder();
    });

    EXPECT_EQ(actual.status, 9);
    // One copy while they flashed, none once the last of them had ended.
    ASSERT_EQ(while_held.size(), 1u);
    EXPECT_TRUE(while_held[0].starts_with("flasher-")) << while_held[0];
    EXPECT_EQ(after_children, std::vector<std::string>{});
    std::vector<nlohmann::json> records;
    for (const std::string& line : lines_of(text_in(report)))
        records.push_back(nlohmann::json::parse(line, nullptr, false));
    ASSERT_EQ(records.size(), 2u) << actual.err;
    std::sort(records.begin(), records.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return a.value("serial", "") < b.value("serial", "");
    });
    std::vector<Log> expected_children;
    for (std::size_t unit = 0; unit < records.size(); ++unit) {
        const std::string& id = unit == 0 ? unit_0123 : unit_0456;
        const nlohmann::json& record = records[unit];
        EXPECT_EQ(record["location"], id);
        EXPECT_EQ(record["serial"], id.substr(id.rfind('\\') + 1));
        EXPECT_EQ(record["image"], "image.bin");
        EXPECT_EQ(record["image_sha256"], image_sha256);
        EXPECT_EQ(record["result"], "done");
        EXPECT_EQ(record["pages"], 1);
        const int index = unit == 0 ? 0 : 2;
        expected_children.push_back(
            expected_of({"each_station_killed", devices, index, false, {}, {"--port", id, "image.bin"}}, image)
                .run.log);
    }
    // Each child's calls: its unit's whole run, held once on the way.
    std::sort(expected_children.begin(), expected_children.end());
    std::vector<Log> children;
    for (const ProcessRecord& child : actual.children) {
        Log lines = child.lines;
        std::erase(lines, "winusb held until released: released");
        children.push_back(lines);
    }
    std::sort(children.begin(), children.end());
    EXPECT_EQ(children, expected_children);
}

// Paths in any script, and beyond MAX_PATH: the image, the report, the
// temporary folder and the program's own folder. Every run behaves as with
// image.bin; a record names the image in UTF-8 as typed; standard error, a
// file here, gets a path in the system's ANSI code page (1252 in the tests'
// prefix), the bytes it always got.
const std::string scripts_folder = "目录 Ордер ü";
const std::string image_names[] = {"固件.bin", "прошивка.bin", "fw-été.bin", "ファーム ウェア.bin"};

// A file or folder named in UTF-8, as the wide-character calls take it.
std::filesystem::path named(const std::string& utf8)
{
    return std::filesystem::path(wide(utf8));
}

class WinePaths : public WineExe {
protected:
    void SetUp() override
    {
        prepare(testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(named(folder + "\\" + scripts_folder));
        for (const std::string& name : image_names)
            write_file(named(folder + "\\" + scripts_folder + "\\" + name), image);
    }
    void TearDown() override
    {
        set_variable("TEMP", "");
        set_variable("TMP", "");
        WineExe::TearDown();
    }
};

TEST_F(WinePaths, FlashesAndRecordsAnImageNamedInAnyScript)
{
    const std::string report = "记录 отчёт.jsonl";
    const Expected expected = expected_of({"paths", {hub, unit_0123}, 1, false, {}, {"image.bin"}}, image);
    for (const std::string& name : image_names) {
        const std::string path = scripts_folder + "\\" + name;
        const ExeRun actual = run_exe({"paths", {hub, unit_0123}, 1, false, {}, {"--report", report, path}});
        EXPECT_EQ(actual.err, with_crlf(expected.run.err)) << name;
        EXPECT_EQ(actual.status, 0) << name;
        EXPECT_EQ(actual.record.lines, expected.run.log) << name;
        const std::vector<std::string> lines = lines_of(text_in(named(folder + "\\" + report)));
        ASSERT_FALSE(lines.empty()) << name;
        const nlohmann::json record = nlohmann::json::parse(lines.back(), nullptr, false);
        EXPECT_EQ(record.value("image", ""), path) << lines.back();
        EXPECT_EQ(record.value("image_sha256", ""), image_sha256) << lines.back();
        EXPECT_EQ(record.value("result", ""), "done") << lines.back();
    }
}

TEST_F(WinePaths, NamesAMissingImageInTheSystemCodePage)
{
    const struct {
        std::string path;
        std::string err;  // the bytes standard error gets
    } cases[] = {
        {"gone.bin", "cannot open firmware gone.bin\r\n"},
        {"fw-été-ß.bin", "cannot open firmware fw-\xe9t\xe9-\xdf.bin\r\n"},
        // What 1252 lacks is '?', as Windows made the command line of it before.
        {"固件.bin", "cannot open firmware ??.bin\r\n"},
    };
    for (const auto& c : cases) {
        const ExeRun actual = run_exe({"paths", {unit_0123}, -1, false, {}, {c.path}});
        EXPECT_EQ(actual.err, c.err) << c.path;
        EXPECT_EQ(actual.status, 1) << c.path;
        EXPECT_TRUE(actual.record.lines.empty()) << c.path;
    }
}

// The report in a folder whose path is longer than MAX_PATH in characters.
TEST_F(WinePaths, KeepsTheReportInAFolderBeyondMaxPath)
{
    // Taken away whatever the test's end: the C library's walk that empties a
    // run's folder stops at MAX_PATH under Wine.
    struct Made {
        std::vector<std::string> folders;
        std::string report;
        ~Made()
        {
            DeleteFileW(wide(report).c_str());
            for (auto folder_made = folders.rbegin(); folder_made != folders.rend(); ++folder_made)
                RemoveDirectoryW(wide(*folder_made).c_str());
        }
    } made;
    std::string place = folder;
    for (const char* part : {"отчёты-", "记录-", "reports-"}) {
        place += "\\" + std::string(part) + std::string(90, 'r');
        ASSERT_TRUE(CreateDirectoryW(wide(place).c_str(), nullptr)) << GetLastError();
        made.folders.push_back(place);
    }
    const std::string report = place + "\\report.jsonl";
    made.report = report;
    ASSERT_GT(wide(report).size(), static_cast<std::size_t>(MAX_PATH));
    const ExeRun actual = run_exe({"paths", {hub, unit_0123}, 1, false, {}, {"--report", report, "image.bin"}});
    EXPECT_EQ(actual.status, 0) << actual.err;
    // Read with the wide calls: the C library's stop at MAX_PATH under Wine.
    std::string text(4096, '\0');
    const HANDLE file = CreateFileW(wide(report).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD got = 0;
    ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &got, nullptr);
    CloseHandle(file);
    text.resize(got);
    const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
    EXPECT_EQ(record.value("result", ""), "done") << text;
    EXPECT_EQ(record.value("image", ""), "image.bin") << text;
}

// The station's copy of the image goes into %TEMP%, here a folder in three scripts.
TEST_F(WinePaths, StationsFlashWithTheTemporaryFolderInAnyScript)
{
    const std::string temp = folder + "\\临时 Тэмп é";
    std::filesystem::create_directories(named(temp));
    set_variable("TEMP", temp);
    set_variable("TMP", temp);
    const std::string path = scripts_folder + "\\" + image_names[0];
    const std::string unit = unit_0123 + " 0123";
    const RunTrace run =
        expected_of({"paths", {unit_0123}, 0, false, {}, {"--port", unit_0123, "image.bin"}}, image).run;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--each", path}, std::vector<std::string>{"--watch", "--count", "1", path}}) {
        const ExeRun actual = run_exe({"paths", {unit_0123}, -1, false, {}, args});
        const Relayed relayed = take_apart(actual.err, {{unit, {}}});
        const bool watch = args[0] == "--watch";
        EXPECT_EQ(relayed.rest,
                  watch ? "waiting for units; Ctrl-C stops\n" + unit + ": done\n1 done, 0 failed, 0 interrupted\n"
                        : unit + ": done\n")
            << args[0];
        EXPECT_EQ(relayed.units, (std::map<std::string, std::string>{{unit, run.err}})) << args[0];
        EXPECT_EQ(actual.status, 0) << args[0];
        // The copy and its folder are gone with the station.
        EXPECT_TRUE(std::filesystem::is_empty(named(temp))) << args[0];
    }
}

// The program started from a folder whose path is longer than MAX_PATH in
// UTF-8, in two scripts: --each starts itself from there, its image and the
// copy the children are handed in scripts outside the system's code page too.
// The stand-ins beside it read the bus from their standin.env there. (Wine
// starts no process whose path is longer than MAX_PATH in characters,
// whatever asks.)
const char* const beside_the_exe[] = {"flasher-winusb.exe", "setupapi.dll", "cfgmgr32.dll", "winusb.dll"};

class WineLongFolder : public WinePaths {
protected:
    void SetUp() override
    {
        place = windows_path(WINE_RUNS_DIR "/") + "long";
        std::string cjk;
        for (int i = 0; i < 30; ++i)
            cjk += "程序";
        place += "\\программа-" + cjk + "\\" + cjk;
        remove_place();
        WinePaths::SetUp();
    }
    void TearDown() override
    {
        remove_place();
        WinePaths::TearDown();
    }
    // What the test made, by name: the C library's walks stop at MAX_PATH under Wine.
    void remove_place()
    {
        for (const char* file : beside_the_exe)
            DeleteFileW(wide(place + "\\" + file).c_str());
        DeleteFileW(wide(place + "\\standin.env").c_str());
        for (std::string folder_left = place; folder_left.size() > std::strlen(WINE_RUNS_DIR);
             folder_left.resize(folder_left.rfind('\\'))) {
            if (!RemoveDirectoryW(wide(folder_left).c_str()))
                break;
        }
    }
    std::string place;
};

TEST_F(WineLongFolder, EachStartsItselfFromThere)
{
    ASSERT_GT(place.size(), static_cast<std::size_t>(MAX_PATH));
    ASSERT_LT(wide(place + "\\flasher-winusb.exe").size(), static_cast<std::size_t>(MAX_PATH));
    std::string made = windows_path(WINE_RUNS_DIR);
    for (std::size_t from = made.size() + 1; from <= place.size();) {
        const std::size_t end = std::min(place.find('\\', from), place.size());
        made = place.substr(0, end);
        CreateDirectoryW(wide(made).c_str(), nullptr);
        from = end + 1;
    }
    for (const char* file : beside_the_exe) {
        ASSERT_TRUE(
            CopyFileW(wide(windows_path(WINE_BIN_DIR "/") + file).c_str(), wide(place + "\\" + file).c_str(), FALSE))
            << file << ": error " << GetLastError();
    }
    program = place + "\\flasher-winusb.exe";
    // The bus is not in the environment: the stand-ins find it beside themselves.
    const std::string script = "FLASHER_STANDIN_DEVICES=" + hub + "|" + unit_0123 + "\r\n";
    write_file(named(place + "\\standin.env"), Bytes(script.begin(), script.end()));
    const std::string temp = folder + "\\临时 Тэмп é";
    std::filesystem::create_directories(named(temp));
    set_variable("TEMP", temp);
    set_variable("TMP", temp);
    const std::string unit = unit_0123 + " 0123";
    const RunTrace run =
        expected_of({"paths", {hub, unit_0123}, 1, false, {}, {"--port", unit_0123, "image.bin"}}, image).run;
    const ExeRun actual = run_exe({"paths", {}, -1, false, {}, {"--each", scripts_folder + "\\" + image_names[3]}});
    const Relayed relayed = take_apart(actual.err, {{unit, {}}});
    EXPECT_EQ(relayed.rest, unit + ": done\n");
    EXPECT_EQ(relayed.units, (std::map<std::string, std::string>{{unit, run.err}}));
    EXPECT_EQ(actual.status, 0);
    ASSERT_EQ(actual.children.size(), 1u);
    EXPECT_EQ(actual.children[0].lines, run.log);
    EXPECT_TRUE(std::filesystem::is_empty(named(temp)));
}

// --service: the station as a Windows service under Wine's service manager,
// made, queried, stopped and deleted with sc.exe. The service manager
// starts it with an environment of its own, so the stand-ins read the case's
// script from standin.env beside them: the service runs a copy of the exe in
// a folder of the test's own, with the stand-ins and that file.
class WineService : public WineExe {
protected:
    void SetUp() override
    {
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        prepare("service_" + name);
        service = "flasher-test-" + name;
        program_folder = folder + "\\program";
        std::filesystem::create_directories(program_folder);
        for (const char* file : {"flasher-winusb.exe", "setupapi.dll", "cfgmgr32.dll", "winusb.dll"})
            std::filesystem::copy_file(windows_path(WINE_BIN_DIR "/") + file, program_folder + "\\" + file);
        ASSERT_NO_FATAL_FAILURE(expect_one_ready_service_manager());
        manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr) << GetLastError();
    }

    // The session as winusb.wine_up boots it: one service manager, which has
    // started its own services (Wine's sets this event then) and so takes
    // starts at once. A second one, from a second boot of the
    // session, shares the first one's pipe names: starts are refused as locked,
    // or time out while the service reaches the other manager.
    static void expect_one_ready_service_manager()
    {
        const HANDLE started = OpenEventA(SYNCHRONIZE, FALSE, "__wine_SvcctlStarted");
        ASSERT_NE(started, nullptr) << "no service manager: error " << GetLastError();
        const DWORD waited = WaitForSingleObject(started, 60000);
        CloseHandle(started);
        ASSERT_EQ(waited, WAIT_OBJECT_0) << "the service manager never said it had started";
        int managers = 0;
        const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        ASSERT_NE(snapshot, INVALID_HANDLE_VALUE) << GetLastError();
        PROCESSENTRY32W process{};
        process.dwSize = sizeof process;
        for (BOOL more = Process32FirstW(snapshot, &process); more; more = Process32NextW(snapshot, &process))
            managers += _wcsicmp(process.szExeFile, L"services.exe") == 0;
        CloseHandle(snapshot);
        ASSERT_EQ(managers, 1) << "the Wine session was booted more than once (see wine_prefix.sh)";
    }

    void TearDown() override
    {
        if (SC_HANDLE handle = OpenServiceA(manager, service.c_str(), SERVICE_ALL_ACCESS)) {
            SERVICE_STATUS status{};
            ControlService(handle, SERVICE_CONTROL_STOP, &status);
            wait_for(SERVICE_STOPPED);
            DeleteService(handle);
            CloseServiceHandle(handle);
        }
        CloseServiceHandle(manager);
        set_variable("FLASHER_STANDIN_RELEASE", "");
        WineExe::TearDown();
    }

    // The stand-ins' script, as run_exe puts it in the environment.
    void write_script(const std::vector<std::string>& devices, const std::string& hold = {})
    {
        std::string joined;
        for (const std::string& id : devices)
            joined += (joined.empty() ? "" : "|") + id;
        std::string script = "FLASHER_STANDIN_DEVICES=" + joined + "\nFLASHER_STANDIN_RECORD=" + folder + "\\record\n";
        if (!hold.empty())
            script += "FLASHER_STANDIN_HOLD=" + hold + "\n";
        write_file(program_folder + "\\standin.env", Bytes(script.begin(), script.end()));
    }

    // sc.exe with these words; what it printed.
    std::string sc(const std::string& words)
    {
        const std::string output = folder + "\\sc.out";
        std::string line = "sc.exe " + words;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING);
        startup.hStdOutput = inheritable_file(output, GENERIC_WRITE, CREATE_ALWAYS);
        startup.hStdError = startup.hStdOutput;
        PROCESS_INFORMATION process{};
        const BOOL started =
            CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
        CloseHandle(startup.hStdInput);
        CloseHandle(startup.hStdOutput);
        if (!started) {
            ADD_FAILURE() << "cannot start sc.exe: error " << GetLastError();
            return {};
        }
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0) << line;
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        const std::string said = text_in(output);
        std::ofstream(folder + "\\sc.log", std::ios::app) << line << "\n" << said;
        return said;
    }

    // The service made to run the station with these options and words.
    void create(const std::string& options)
    {
        sc("create " + service + " binPath= \"" + program_folder + "\\flasher-winusb.exe --service --watch --report " +
           folder + "\\report.jsonl " + options + "\"");
    }

    // Starts the service, as sc.exe start does. Wine's service manager starts
    // one service at a time and refuses a start that waits too long for the
    // one before (ERROR_SERVICE_DATABASE_LOCKED): the test programs of this
    // Wine server take turns, under a mutex they share, so that none waits.
    void start()
    {
        SC_HANDLE handle = OpenServiceA(manager, service.c_str(), SERVICE_START);
        ASSERT_NE(handle, nullptr) << "no service " << service << ": error " << GetLastError();
        const HANDLE starting = CreateMutexA(nullptr, FALSE, "flasher-wine-tests-service-start");
        ASSERT_NE(starting, nullptr) << GetLastError();
        const DWORD waited = WaitForSingleObject(starting, 60000);
        ASSERT_TRUE(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) << waited;
        const DWORD error = StartServiceA(handle, 0, nullptr) ? 0 : GetLastError();
        ReleaseMutex(starting);
        CloseHandle(starting);
        CloseServiceHandle(handle);
        EXPECT_EQ(error, 0u) << "cannot start " << service;
    }

    // The service's status once it is in `state`; a status in another state
    // after a minute (a hang guard: each state comes as the program reports it).
    SERVICE_STATUS_PROCESS wait_for(DWORD state)
    {
        SERVICE_STATUS_PROCESS status{};
        SC_HANDLE handle = OpenServiceA(manager, service.c_str(), SERVICE_QUERY_STATUS);
        if (!handle)
            return status;
        for (int polls = 0; polls < 3000; ++polls) {
            DWORD needed = 0;
            if (!QueryServiceStatusEx(handle, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                      &needed) ||
                status.dwCurrentState == state)
                break;
            Sleep(20);
        }
        CloseServiceHandle(handle);
        return status;
    }

    // The report's records once it holds `count` of them (a minute at most).
    std::vector<nlohmann::json> records(std::size_t count)
    {
        std::vector<std::string> lines;
        for (int polls = 0; polls < 3000 && (lines = lines_of(text_in(folder + "\\report.jsonl"))).size() < count;
             ++polls)
            Sleep(20);
        std::vector<nlohmann::json> parsed;
        for (const std::string& line : whole_records(lines))
            parsed.push_back(nlohmann::json::parse(line, nullptr, false));
        std::sort(parsed.begin(), parsed.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
            return a.value("serial", "") < b.value("serial", "");
        });
        return parsed;
    }

    std::string service;
    std::string program_folder;
    SC_HANDLE manager = nullptr;
};

// What sc.exe query says of a stopped service, as Windows' own sc prints it.
std::string stopped_query(const std::string& service, unsigned long exit_code, unsigned long specific)
{
    char codes[160];
    std::snprintf(codes, sizeof codes,
                  "        WIN32_EXIT_CODE    : %lu  (0x%lx)\n        SERVICE_EXIT_CODE  : %lu  (0x%lx)\n", exit_code,
                  exit_code, specific, specific);
    return "SERVICE_NAME: " + service + "\n        TYPE               : 10  WIN32_OWN_PROCESS\n" +
           "        STATE              : 1  STOPPED\n" + codes + "        CHECKPOINT         : 0x0\n" +
           "        WAIT_HINT          : 0x0\n";
}

TEST_F(WineService, TakesUnitsAsTheyComeAndStopsCleanly)
{
    const std::string first = folder + "\\first";
    const std::string second = folder + "\\second";
    write_script({hub, unit_0123 + "@" + first, mouse, unit_0456 + "@" + second});
    create(folder + "\\image.bin");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(wait_for(SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    // One unit plugged in after the other's record is written.
    write_file(first, {});
    ASSERT_EQ(records(1).size(), 1u);
    write_file(second, {});
    const std::vector<nlohmann::json> kept = records(2);
    sc("stop " + service);
    const SERVICE_STATUS_PROCESS stopped = wait_for(SERVICE_STOPPED);

    EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(without_cr(sc("query " + service)), stopped_query(service, 0, 0));
    ASSERT_EQ(kept.size(), 2u);
    for (std::size_t unit = 0; unit < kept.size(); ++unit) {
        const std::string& id = unit == 0 ? unit_0123 : unit_0456;
        EXPECT_EQ(kept[unit]["location"], id);
        EXPECT_EQ(kept[unit]["result"], "done");
        EXPECT_EQ(kept[unit]["pages"], 1);
        EXPECT_EQ(kept[unit]["image_sha256"], image_sha256);
    }
}

TEST_F(WineService, AStopWhileTwoUnitsFlashInterruptsBoth)
{
    const std::string reached_name = "flasher_standin_reached_service_stop";
    const HANDLE reached = CreateSemaphoreA(nullptr, 0, 64, reached_name.c_str());
    // Each child is held at a chunk of page 0 until the stop's Ctrl-C has reached it.
    write_script({unit_0123, hub, unit_0456}, "write 5 " + reached_name);
    create(folder + "\\image.bin");
    ASSERT_NO_FATAL_FAILURE(start());
    int held = 0;
    while (held < 2 && WaitForSingleObject(reached, 60000) == WAIT_OBJECT_0)
        ++held;
    CloseHandle(reached);
    ASSERT_EQ(held, 2);
    sc("stop " + service);
    const SERVICE_STATUS_PROCESS stopped = wait_for(SERVICE_STOPPED);
    const std::vector<nlohmann::json> kept = records(2);

    EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    // As many as Wine keeps whole of two appends made at once (see whole_records).
    ASSERT_FALSE(kept.empty());
    EXPECT_LE(kept.size(), 2u);
    for (const nlohmann::json& record : kept) {
        EXPECT_EQ(record["result"], "interrupted");
        EXPECT_EQ(record["message"], "interrupted after the erase; flash the unit again");
    }
}

// A station that cannot go on (here: its image cannot be opened) stops the
// service with its own exit code, which the service manager tells from a clean stop.
TEST_F(WineService, AStationThatFailsStopsWithAServiceSpecificExitCode)
{
    write_script({unit_0123});
    create(folder + "\\missing.bin");
    ASSERT_NO_FATAL_FAILURE(start());
    const SERVICE_STATUS_PROCESS stopped = wait_for(SERVICE_STOPPED);

    EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(without_cr(sc("query " + service)), stopped_query(service, ERROR_SERVICE_SPECIFIC_ERROR, 1));
}

}  // namespace
