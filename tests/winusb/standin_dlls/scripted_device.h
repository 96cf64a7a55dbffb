// The device that the stand-in DLLs present to flasher-winusb.exe under Wine,
// read from the environment, and the record they keep of every call:
//   FLASHER_STANDIN_DEVICES  instance IDs in enumeration order, split by '|'; an
//                            ID written "ID@PATH" is plugged in once the file
//                            PATH exists (a test creates it part-way), one
//                            written "ID!N" has the node problem N (28: no
//                            driver installed), one written "ID>PATH" is
//                            unplugged once PATH exists ('>' is in no path)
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
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace scripted_device {

// The lines of standin.env beside this DLL, read once per process.
inline const std::vector<std::string>& script_file_lines()
{
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> read;
        HMODULE self = nullptr;
        char path[MAX_PATH] = "";
        if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                reinterpret_cast<LPCSTR>(&script_file_lines), &self) ||
            !GetModuleFileNameA(self, path, sizeof path))
            return read;
        char* slash = std::strrchr(path, '\\');
        if (!slash)
            return read;
        std::strcpy(slash + 1, "standin.env");
        std::FILE* file = std::fopen(path, "rb");
        if (!file)
            return read;
        char line[2048];
        while (std::fgets(line, sizeof line, file)) {
            line[std::strcspn(line, "\r\n")] = '\0';
            read.emplace_back(line);
        }
        std::fclose(file);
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

// Copies the `index`-th instance ID of the devices plugged in now, from 0,
// into `id`, and its node's problem into `problem` unless nullptr; false past
// the last one.
inline bool device_id(DWORD index, char* id, std::size_t size, unsigned long* problem = nullptr)
{
    const char* at = variable("FLASHER_STANDIN_DEVICES");
    DWORD present = 0;
    while (*at) {
        const char* end = std::strchr(at, '|');
        const std::size_t length = end ? static_cast<std::size_t>(end - at) : std::strlen(at);
        char entry[512];
        if (length + 1 > sizeof entry)
            return false;
        std::memcpy(entry, at, length);
        entry[length] = '\0';
        char* departure = std::strchr(entry, '>');
        if (departure)
            *departure++ = '\0';
        char* arrival = std::strchr(entry, '@');
        if (arrival)
            *arrival++ = '\0';
        char* problem_code = std::strchr(entry, '!');
        if (problem_code)
            *problem_code++ = '\0';
        const bool plugged_in = (!arrival || GetFileAttributesA(arrival) != INVALID_FILE_ATTRIBUTES) &&
                                (!departure || GetFileAttributesA(departure) == INVALID_FILE_ATTRIBUTES);
        if (plugged_in && present++ == index) {
            if (std::strlen(entry) + 1 > size)
                return false;
            std::memcpy(id, entry, std::strlen(entry) + 1);
            if (problem)
                *problem = problem_code ? std::strtoul(problem_code, nullptr, 10) : 0;
            return true;
        }
        if (!end)
            break;
        at = end + 1;
    }
    return false;
}

inline void note(const char* dll, const char* format, ...)
{
    char path[MAX_PATH];
    std::snprintf(path, sizeof path, "%s.%lu", variable("FLASHER_STANDIN_RECORD"),
                  static_cast<unsigned long>(GetCurrentProcessId()));
    std::FILE* file = std::fopen(path, "ab");
    if (!file)
        return;
    std::fprintf(file, "%s ", dll);
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fputc('\n', file);
    std::fclose(file);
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
        while (GetFileAttributesA(release) == INVALID_FILE_ATTRIBUTES && ++polls < 6000)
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
