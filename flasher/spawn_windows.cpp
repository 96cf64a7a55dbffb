// The station's children on Windows: CreateProcessA of this same program, its
// standard output and error into one pipe, and one thread reading each pipe.
// Ctrl-C reaches the children through the console they share with the station.
#include "flasher/spawn.h"

#include "flasher/interrupt.h"
#include "flasher/interrupt_windows.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

// The exit code a process gets from Windows when Ctrl-C ends it.
constexpr DWORD control_c_exit = 0xC000013A;

// How long a Ctrl-C that ended a child may take to reach this process.
constexpr DWORD interrupt_lag_ms = 2000;

// The readers relay at the same time; one line is written at a time.
CRITICAL_SECTION writing;

DWORD WINAPI read_output(void* parameter)
{
    Child& child = *static_cast<Child*>(parameter);
    std::array<char, 4096> buffer{};
    DWORD got = 0;
    // Ends with ERROR_BROKEN_PIPE once the child and all it started have closed the pipe.
    while (ReadFile(child.handles.output, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        if (got > 0)
            relay_output(child, {buffer.data(), got});
    }
    end_output(child);
    return 0;
}

void start(Child& child, const char* program, const std::vector<std::string>& command)
{
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
        child.ending = Ending::failed;
        child.last_line = "cannot start a run: error " + std::to_string(GetLastError());
        return;
    }
    // Only the write end goes to the child. The children are started one after
    // the other and each write end is closed here at once, so none reaches another.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    PROCESS_INFORMATION process{};
    std::string line = windows_command_line(command);
    const BOOL started = CreateProcessA(program, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                        &process);
    const DWORD error = GetLastError();
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        child.ending = Ending::failed;
        child.last_line = "cannot start " + (program ? std::string(program) : command[0]) + ": error " +
                          std::to_string(error);
        return;
    }
    CloseHandle(process.hThread);
    child.handles.process = process.hProcess;
    child.handles.output = read_end;
    // Without a thread of its own, the child's pipe is read once the others are done.
    child.handles.reader = CreateThread(nullptr, 0, read_output, &child, 0, nullptr);
}

void wait_for(Child& child)
{
    if (child.handles.reader) {
        WaitForSingleObject(child.handles.reader, INFINITE);
        CloseHandle(child.handles.reader);
    } else {
        read_output(&child);
    }
    CloseHandle(child.handles.output);
    WaitForSingleObject(child.handles.process, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(child.handles.process, &code);
    CloseHandle(child.handles.process);
    child.number = static_cast<int>(code);
    child.ending = code == 0 ? Ending::done : code == control_c_exit ? Ending::interrupted : Ending::failed;
}

} // namespace

void run_children(std::span<Child> children, const std::vector<std::vector<std::string>>& commands)
{
    InitializeCriticalSection(&writing);
    // This program's own file; where it cannot be had, Windows looks the name up.
    std::array<char, MAX_PATH> path{};
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    const char* program = length > 0 && length < path.size() ? path.data() : nullptr;
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (interrupted())
            children[i].ending = Ending::interrupted;
        else
            start(children[i], program, commands[i]);
    }
    // Windows has no readiness poll for anonymous pipes: the readers run side by side.
    for (Child& child : children) {
        if (child.ending == Ending::running)
            wait_for(child);
    }
    // The console hands its Ctrl-C to each of its processes on a thread of its
    // own, in no set order: a child can have ended by it before the handler of
    // this process has run. Give it a moment, so the station ends as they did.
    const auto by_interrupt = [](const Child& child) { return child.ending == Ending::interrupted; };
    if (!interrupted() && std::any_of(children.begin(), children.end(), by_interrupt))
        WaitForSingleObject(interrupt_event(), interrupt_lag_ms);
}

// Through the C library's stream, so that relayed lines end as the station's own do.
void write_whole(std::string_view text)
{
    EnterCriticalSection(&writing);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    LeaveCriticalSection(&writing);
}
