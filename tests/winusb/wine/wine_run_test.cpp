// flasher-winusb.exe run whole under Wine, one process per case, over the
// stand-in setupapi.dll, cfgmgr32.dll and winusb.dll: they present the case's
// bus and record every call. Each run must print, return and call what the
// oracle works out for it, its log turned into the stand-ins' record lines.
// This program is itself a Windows exe, run under Wine by CTest.
#include "flasher/build_values.h"
#include "tests/support/oracle.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string hub = "USB\\ROOT_HUB30\\4&2D4B6E2&0&0";
const std::string mouse = "USB\\VID_046D&PID_C52B\\5&1E2A&0&1";
const std::string unit_0123 = "USB\\VID_2DFF&PID_D501\\0123";
const std::string unit_0456 = "USB\\VID_2DFF&PID_D501\\0456";
const std::string unit_9999 = "USB\\VID_2DFF&PID_D501\\9999";  // present, but its interface path opens nothing

// The units whose interface path opens: Wine opens \\.\NAME as the file NAME,
// in lower case, in the prefix's dosdevices folder, where an empty file stands
// for each of them.
const std::set<std::string> openable = {unit_0123, unit_0456};
const std::string interface_guid = "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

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
    std::vector<std::string> args;     // run in a folder that holds image.bin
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

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Log lines_of(const std::string& text)
{
    Log lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string with_crlf(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// The oracle's transport script for the case: the search finds the unit only
// when one matches, its path opens and WinUSB takes it.
UsbScript oracle_script(const WineCase& c)
{
    UsbScript script;
    const bool found = c.match >= 0 && openable.count(c.devices[c.match]) && !c.winusb_refuses;
    script.failed_searches = found ? 0 : 16;
    if (c.fault)
        script.counts[c.fault->write] = c.fault->moved;
    return script;
}

// The record lines of one search: the walk over the bus to the device it
// stops at, or past the last one; then WinUSB is handed that device's file.
// Handle values are left out.
void add_search(Log& record, const WineCase& c)
{
    // SP_DEVINFO_DATA: a DWORD, a GUID, a DWORD and a ULONG_PTR, padded to 8 on 64-bit.
    const std::string info_size = sizeof(void*) == 8 ? "32" : "28";
    record.push_back("setupapi SetupDiGetClassDevsExA guid=null enumerator=USB parent=null flags=6 set=null machine=null "
                     "reserved=null");
    const int walked = c.match >= 0 ? c.match + 1 : static_cast<int>(c.devices.size());
    for (int index = 0; index < walked; ++index) {
        record.push_back("setupapi SetupDiEnumDeviceInfo index=" + std::to_string(index) + " cbSize=" + info_size);
        record.push_back("cfgmgr32 CM_Get_Device_IDA devinst=" + std::to_string(index + 1) + " length=256 flags=0");
    }
    if (c.match < 0)
        record.push_back("setupapi SetupDiEnumDeviceInfo index=" + std::to_string(walked) + " cbSize=" + info_size);
    record.push_back("setupapi SetupDiDestroyDeviceInfoList set=ours");
    if (c.match >= 0) {
        const bool opens = openable.count(c.devices[c.match]) != 0;
        record.push_back(std::string("winusb WinUsb_Initialize file=") + (opens ? "opened" : "invalid") + " handle=H");
    }
}

// The stand-ins' record of a run whose oracle log is `log`. A write sets the
// pipe timeout first whenever it changes; pauses are Sleep calls, which no
// stand-in sees.
Log standin_record(const Log& log, const WineCase& c)
{
    Log record;
    long timeout = -1;  // the last one set on the pipe; none yet
    for (const std::string& line : log) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "search") {
            add_search(record, c);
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
            timeout = ms;
            record.push_back("winusb WinUsb_WritePipe interface=ours pipe=02 overlapped=null length=" +
                             std::to_string(length) + " data=" + data);
        }
    }
    return record;
}

struct ExeRun {
    std::string out;
    std::string err;
    int status = -1;
    Log record;
};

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

class WineRun : public testing::TestWithParam<WineCase> {
protected:
    void SetUp() override
    {
        folder = windows_path(WINE_RUNS_DIR "/") + GetParam().name;
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        ASSERT_TRUE(std::filesystem::create_directories(folder)) << folder;
        // The image: an 11-byte header, one page, a 16-byte trailer.
        std::mt19937 random(2048);
        image.resize(11 + 2048 + 16);
        for (std::uint8_t& byte : image)
            byte = static_cast<std::uint8_t>(random());
        write_file(folder + "\\image.bin", image);
        for (std::string id : openable) {
            for (char& ch : id) {
                if (ch == '\\')
                    ch = '#';
            }
            const std::string device = windows_path(WINE_PREFIX_DIR "/dosdevices/") + lower(id + interface_guid);
            if (!std::filesystem::exists(device))
                write_file(device, {});
            ASSERT_TRUE(std::filesystem::exists(device)) << device;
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

    // Runs the exe beside the stand-ins, in the case's folder, with the
    // stand-ins' script in its environment.
    ExeRun run_exe(const WineCase& c)
    {
        std::string devices;
        for (const std::string& id : c.devices)
            devices += (devices.empty() ? "" : "|") + id;
        set_variable("FLASHER_STANDIN_DEVICES", devices);
        set_variable("FLASHER_STANDIN_INIT", c.winusb_refuses ? "fail" : "");
        set_variable("FLASHER_STANDIN_FAULT",
                     c.fault ? std::to_string(c.fault->write) + ":" + std::to_string(c.fault->moved) : "");
        set_variable("FLASHER_STANDIN_RECORD", folder + "\\record");

        const std::string exe = windows_path(WINE_BIN_DIR "/flasher-winusb.exe");
        std::string command_line = "\"" + exe + "\"";
        for (const std::string& arg : c.args)
            command_line += " \"" + arg + "\"";

        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING);
        startup.hStdOutput = inheritable_file(folder + "\\stdout", GENERIC_WRITE, CREATE_ALWAYS);
        startup.hStdError = inheritable_file(folder + "\\stderr", GENERIC_WRITE, CREATE_ALWAYS);
        PROCESS_INFORMATION process{};
        ExeRun result;
        const BOOL started = CreateProcessA(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                            folder.c_str(), &startup, &process);
        for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
            CloseHandle(handle);
        if (!started) {
            ADD_FAILURE() << "cannot start " << exe << ": error " << GetLastError();
            return result;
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
        result.out = read_file(folder + "\\stdout");
        result.err = read_file(folder + "\\stderr");
        result.record = lines_of(read_file(folder + "\\record"));
        return result;
    }

    std::string folder;
    Bytes image;
};

TEST_P(WineRun, PrintsReturnsAndCallsWhatTheOracleSays)
{
    const WineCase& c = GetParam();
    const Outcome expected = expected_run(c.args, &image, winusb_build_values, oracle_script(c));
    const ExeRun actual = run_exe(c);

    EXPECT_EQ(actual.err, with_crlf(expected.err));
    EXPECT_EQ(actual.status, expected.status);
    EXPECT_EQ(actual.out, "");

    // Handle values are the system's: kept apart, and left out of the comparison.
    Log record;
    std::set<std::string> opened_handles;
    for (std::string line : actual.record) {
        const std::size_t at = line.find(" handle=");
        if (at != std::string::npos) {
            if (line.find(" file=opened ") != std::string::npos)
                opened_handles.insert(line.substr(at + 8));
            line = line.substr(0, at) + " handle=H";
        }
        record.push_back(line);
    }
    // Every line starts with the DLL that wrote it: a DLL missing from the
    // record is Wine's own, run in place of the stand-in.
    EXPECT_EQ(record, standin_record(expected.log, c));
    // A file WinUSB refused is closed before the next search opens one, which
    // then gets the same handle value.
    EXPECT_LE(opened_handles.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Runs, WineRun, testing::ValuesIn(wine_cases),
                         [](const testing::TestParamInfo<WineCase>& case_info) { return std::string(case_info.param.name); });

} // namespace
