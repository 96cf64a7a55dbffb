// The device that the stand-in DLLs present to flasher-winusb.exe under Wine,
// read from the environment, and the record they keep of every call:
//   FLASHER_STANDIN_DEVICES  instance IDs in enumeration order, split by '|'; an
//                            ID written "ID@PATH" is plugged in once the file
//                            PATH exists (a test creates it part-way), one
//                            written "ID!N" has the node problem N (28: no
//                            driver installed), one written "ID=SERVICE" has
//                            that service as its function driver (none when
//                            empty; WinUSB unless written), one written
//                            "ID>PATH" is unplugged once PATH exists ('>' is in
//                            no path); together "ID!N=SERVICE@PATH>PATH"
//   FLASHER_STANDIN_DETACH   "N PATH": write N, when PATH does not exist yet,
//                            creates it (the unit is unplugged) and fails, as
//                            does every write after it, moving nothing
//   FLASHER_STANDIN_HANG     "N PATH": write N, when PATH does not exist yet,
//                            creates it and hangs until the pipe's timeout, as
//                            last set, has passed, then fails moving nothing
//   FLASHER_STANDIN_INIT     "fail": WinUsb_Initialize refuses every handle
//   FLASHER_STANDIN_FAULT    "N:M": write N (from 0) fails having moved M bytes
//   FLASHER_STANDIN_HOLD     "write N NAME" or "set N NAME": write N, or the
//                            building of device set N (each from 0, in each
//                            process), releases the named semaphore NAME once,
//                            then waits until a console interrupt has been
//                            through every handler
//   FLASHER_STANDIN_RELEASE  a path: a held call waits for that file to exist
//                            in place of the interrupt (a test creates it once
//                            it has done what it holds the runs for)
//   FLASHER_STANDIN_RECORD   the record's path: each process appends its calls'
//                            lines to a file of its own, this path then "." and
//                            its process ID, so that runs side by side each
//                            keep a record of their own
// A process whose environment holds none of these (a service, which the
// service manager starts with an environment of its own, and its children)
// reads them from the file standin.env beside the stand-ins, one NAME=VALUE a
// line, if there is one.
// A unit's interface is a file that Wine opens: a unit bound to another driver
// is one that is not empty (WinUsb_Initialize refuses it).
// Every line starts with the name of the DLL that wrote it, the mark that the
// stand-in, not Wine's own DLL, was loaded.
// Paths are taken whole and handed to the wide-character calls, so that the
// stand-ins work from a folder whose path is longer than MAX_PATH (the C
// library's and the A calls stop there under Wine).
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace scripted_device {

// Text in the process code page, as the environment gives it, for the wide-character calls.
inline std::wstring wide(const std::string& text)
{
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

inline bool exists(const std::string& path)
{
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Makes an empty file at `path`, or empties the one there.
inline void create_empty(const std::string& path)
{
    const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
}

// The lines of standin.env beside this DLL, read once per process.
inline const std::vector<std::string>& script_file_lines()
{
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> read;
        HMODULE self = nullptr;
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                reinterpret_cast<LPCWSTR>(&script_file_lines), &self))
            return read;
        // The buffer grows until the whole path fits.
        std::wstring path(MAX_PATH, L'\0');
        for (;;) {
            const DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
            if (length == 0)
                return read;
            if (length < path.size()) {
                path.resize(length);
                break;
            }
            path.resize(path.size() * 2);
        }
        const std::size_t slash = path.rfind(L'\\');
        if (slash == std::wstring::npos)
            return read;
        path = path.substr(0, slash + 1) + L"standin.env";
        const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return read;
        std::string text;
        char chunk[4096];
        DWORD got = 0;
        while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0)
            text.append(chunk, got);
        CloseHandle(file);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            std::string line = text.substr(at, end - at);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            read.push_back(line);
            at = end + 1;
        }
        return read;
    }();
    return lines;
}

inline const char* variable(const char* name)
{
    if (const char* value = std::getenv(name))
        return value;
    const std::size_t length = std::strlen(name);
    for (const std::string& line : script_file_lines()) {
        if (line.size() > length && line.compare(0, length, name) == 0 && line[length] == '=')
            return line.c_str() + length + 1;
    }
    return "";
}

// "N PATH": the number and the path, which is the rest of the text; nullopt
// when the text is no such pair.
struct NumberedPath {
    unsigned long number;
    std::string path;
};

inline std::optional<NumberedPath> numbered_path(const char* text)
{
    char* end = nullptr;
    const unsigned long number = std::strtoul(text, &end, 10);
    if (end == text || *end != ' ' || end[1] == '\0')
        return std::nullopt;
    return NumberedPath{number, end + 1};
}

// A device plugged in now: its instance ID, its node's problem and its
// service (none: the node names none).
struct Device {
    std::string id;
    unsigned long problem = 0;
    std::optional<std::string> service = "WinUSB";
};

// The `index`-th device plugged in now, from 0; nullopt past the last one.
inline std::optional<Device> device_at(DWORD index)
{
    const std::string devices = variable("FLASHER_STANDIN_DEVICES");
    DWORD present = 0;
    for (std::size_t at = 0; at < devices.size();) {
        const std::size_t end = std::min(devices.find('|', at), devices.size());
        std::string entry = devices.substr(at, end - at);
        at = end + 1;
        // Each mark cuts off what follows it, the paths first.
        const auto cut = [&entry](char mark) -> std::optional<std::string> {
            const std::size_t found = entry.find(mark);
            if (found == std::string::npos)
                return std::nullopt;
            std::string rest = entry.substr(found + 1);
            entry.resize(found);
            return rest;
        };
        const std::optional<std::string> departure = cut('>');
        const std::optional<std::string> arrival = cut('@');
        const std::optional<std::string> service = cut('=');
        const std::optional<std::string> problem = cut('!');
        const bool plugged_in = (!arrival || exists(*arrival)) && (!departure || !exists(*departure));
        if (plugged_in && present++ == index) {
            Device device{entry};
            if (problem)
                device.problem = std::strtoul(problem->c_str(), nullptr, 10);
            if (service)
                device.service = service->empty() ? std::nullopt : service;
            return device;
        }
    }
    return std::nullopt;
}

inline void note(const char* dll, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line = std::string(dll) + " ";
    const std::size_t start = line.size();
    line.resize(start + static_cast<std::size_t>(length > 0 ? length : 0) + 1);
    std::vsnprintf(line.data() + start, line.size() - start, format, again);
    va_end(again);
    line.back() = '\n';
    const std::string path =
        std::string(variable("FLASHER_STANDIN_RECORD")) + "." + std::to_string(GetCurrentProcessId());
    const HANDLE file = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

inline const char* null_or_set(const void* pointer)
{
    return pointer ? "set" : "null";
}

// The interrupt that a held call waits for, and the thread that delivers it:
// that thread calls the program's own handler after this one.
inline HANDLE interrupt_seen;
inline HANDLE interrupt_thread;

inline BOOL WINAPI on_interrupt(DWORD)
{
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &interrupt_thread, SYNCHRONIZE, FALSE,
                    0);
    SetEvent(interrupt_seen);
    return FALSE;
}

// Holds the call at `point` ("write", "set") number `number` until an
// interrupt has gone through every handler, so that the program has seen it
// when the call returns; the test sends it once the named semaphore says the
// call was reached, in every process it waits for.
inline void hold_at(const char* dll, const char* point, unsigned long number)
{
    char held_point[16] = "";
    unsigned long held_number = 0;
    char name[128] = "";
    if (std::sscanf(variable("FLASHER_STANDIN_HOLD"), "%15s %lu %127s", held_point, &held_number, name) != 3 ||
        std::strcmp(held_point, point) != 0 || held_number != number)
        return;
    const char* release = variable("FLASHER_STANDIN_RELEASE");
    if (*release) {
        if (HANDLE reached = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, name)) {
            ReleaseSemaphore(reached, 1, nullptr);
            CloseHandle(reached);
        }
        // A poll every 10 ms: a file's arrival wakes no waiting call.
        int polls = 0;
        while (!exists(release) && ++polls < 6000)
            Sleep(10);
        note(dll, "held until released: %s", polls < 6000 ? "released" : "never");
        return;
    }
    interrupt_seen = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Added last, so called first.
    SetConsoleCtrlHandler(on_interrupt, TRUE);
    if (HANDLE reached = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, name)) {
        ReleaseSemaphore(reached, 1, nullptr);
        CloseHandle(reached);
    }
    const bool seen = WaitForSingleObject(interrupt_seen, 60000) == WAIT_OBJECT_0 &&
                      WaitForSingleObject(interrupt_thread, 60000) == WAIT_OBJECT_0;
    note(dll, "held until an interrupt: %s", seen ? "seen" : "none");
}

}  // namespace scripted_device
