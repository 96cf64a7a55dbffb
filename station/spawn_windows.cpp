// The station's children on Windows: CreateProcessA of this same program, its
// standard output and error into one pipe, and one thread reading each pipe,
// since Windows has no readiness poll for anonymous pipes. The readers only
// queue what they read; the station's loop takes it from there. Ctrl-C reaches
// the children through the console they share with the station.
#include "station/spawn.h"

#include "platform/interrupt.h"
#include "platform/interrupt_windows.h"
#include "station/windows_command_line.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>

namespace {

// How long a Ctrl-C that ended a child may take to reach this process.
constexpr DWORD interrupt_lag_ms = 2000;

struct Process {
    int child = 0;  // its number, as start_child gave it
    HANDLE process = nullptr;
    HANDLE output = nullptr;  // the read end of its pipe
    HANDLE reader = nullptr;  // the thread that reads it
    bool output_ended = false;
    bool running = true;
};

// Every child started, by its number; a deque, so that a reader's entry never moves.
std::deque<Process> processes;

// What the readers read, waiting for the station's loop; `news_ready` is set
// whenever some is waiting.
CRITICAL_SECTION queue_lock;
std::vector<ChildNews> queued;
HANDLE news_ready = nullptr;

void prepare()
{
    if (news_ready)
        return;
    InitializeCriticalSection(&queue_lock);
    news_ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

void queue(ChildNews item)
{
    EnterCriticalSection(&queue_lock);
    queued.push_back(std::move(item));
    SetEvent(news_ready);
    LeaveCriticalSection(&queue_lock);
}

DWORD WINAPI read_output(void* parameter)
{
    // Its entry never moves; the reader takes only what was set before it started.
    const Process& start = *static_cast<const Process*>(parameter);
    const int child = start.child;
    HANDLE output = start.output;
    std::array<char, 4096> buffer{};
    DWORD got = 0;
    // Ends with ERROR_BROKEN_PIPE once the child and all it started have closed the pipe.
    while (ReadFile(output, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        if (got > 0)
            queue({.child = child, .output = std::string(buffer.data(), got)});
    }
    queue({.child = child, .output = {}, .output_ended = true});
    return 0;
}

// This program's own file; where it cannot be had, Windows looks the name up.
const char* own_program()
{
    static std::array<char, MAX_PATH> path{};
    static const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    return length > 0 && length < path.size() ? path.data() : nullptr;
}

void note_ending(int child, Process& process, std::vector<ChildNews>& news)
{
    WaitForSingleObject(process.reader, INFINITE);
    CloseHandle(process.reader);
    CloseHandle(process.output);
    DWORD code = 1;
    GetExitCodeProcess(process.process, &code);
    CloseHandle(process.process);
    process.running = false;
    const Ending ending = code == 0 ? Ending::done : code == control_c_exit ? Ending::interrupted : Ending::failed;
    // The console hands its Ctrl-C to each of its processes on a thread of its
    // own, in no set order: a child can have ended by it before the handler of
    // this process has run. Give it a moment, so the station ends as they did.
    if (ending == Ending::interrupted && !interrupted())
        WaitForSingleObject(interrupt_event(), interrupt_lag_ms);
    news.push_back(
        {.child = child, .output = {}, .output_ended = false, .ending = ending, .code = static_cast<int>(code)});
}

}  // namespace

void find_own_program(const char*)
{
    // Windows always says which file a process runs: noted now, as the station starts.
    own_program();
}

int start_child(const std::vector<std::string>& command, std::string& why)
{
    prepare();
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
        why = "cannot start a run: error " + std::to_string(GetLastError());
        return -1;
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
    const char* program = own_program();
    std::string line = windows_command_line(command);
    const BOOL started =
        CreateProcessA(program, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    const DWORD error = GetLastError();
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        why = "cannot start " + (program ? std::string(program) : command[0]) + ": error " + std::to_string(error);
        return -1;
    }
    CloseHandle(process.hThread);
    const int child = static_cast<int>(processes.size());
    Process& entry = processes.emplace_back(Process{.child = child, .process = process.hProcess, .output = read_end});
    entry.reader = CreateThread(nullptr, 0, read_output, &entry, 0, nullptr);
    return child;
}

void hand_to_children(const char* name, const std::string& value)
{
    // CreateProcessA without an environment of its own gives each child ours.
    SetEnvironmentVariableA(name, value.c_str());
}

bool wait_for_children(int timeout_ms, std::vector<ChildNews>& news)
{
    const auto running = [](const Process& process) { return process.running; };
    if (std::none_of(processes.begin(), processes.end(), running))
        return false;
    // Woken by news from a reader, or by the end of a child whose output has ended.
    std::vector<HANDLE> handles{news_ready};
    std::vector<int> ending;
    for (std::size_t i = 0; i < processes.size() && handles.size() < MAXIMUM_WAIT_OBJECTS; ++i) {
        if (processes[i].running && processes[i].output_ended) {
            handles.push_back(processes[i].process);
            ending.push_back(static_cast<int>(i));
        }
    }
    WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                           timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    EnterCriticalSection(&queue_lock);
    std::vector<ChildNews> arrived;
    arrived.swap(queued);
    ResetEvent(news_ready);
    LeaveCriticalSection(&queue_lock);
    for (ChildNews& item : arrived) {
        if (item.output_ended)
            processes[static_cast<std::size_t>(item.child)].output_ended = true;
        news.push_back(std::move(item));
    }
    for (const int child : ending) {
        Process& process = processes[static_cast<std::size_t>(child)];
        if (WaitForSingleObject(process.process, 0) == WAIT_OBJECT_0)
            note_ending(child, process, news);
    }
    return true;
}

// Through the C library's stream, so that relayed lines end as the station's own do.
void write_whole(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}
