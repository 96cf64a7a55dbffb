// The station's children on Windows: CreateProcessW of this same program, its
// standard output and error into one pipe, and one thread reading each pipe,
// since Windows has no readiness poll for anonymous pipes. The readers only
// queue what they read; the station's loop takes it from there. Ctrl-C reaches
// the children through the console they share with the station.
#include "station/spawn.h"

#include "platform/error_text.h"
#include "platform/interrupt.h"
#include "platform/interrupt_windows.h"
#include "platform/windows_text.h"
#include "station/windows_command_line.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace station {

using platform::control_c_exit;
using platform::interrupt_event;
using platform::interrupted;
using platform::narrow_text;
using platform::wide_text;
using platform::write_error_text;

namespace {

// How long a Ctrl-C that ended a child may take to reach this process.
constexpr DWORD interrupt_lag_ms = 2000;

// What the readers read, waiting for the station's loop; `ready` is set
// whenever some is waiting. Each reader holds it too, so that it outlives the
// station's hold on a child that is still running.
struct NewsQueue {
    NewsQueue()
    {
        InitializeCriticalSection(&lock);
        ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~NewsQueue()
    {
        CloseHandle(ready);
        DeleteCriticalSection(&lock);
    }
    NewsQueue(const NewsQueue&) = delete;
    NewsQueue& operator=(const NewsQueue&) = delete;

    void add(ChildNews item)
    {
        EnterCriticalSection(&lock);
        queued.push_back(std::move(item));
        SetEvent(ready);
        LeaveCriticalSection(&lock);
    }

    // Everything waiting, in the order it came.
    std::vector<ChildNews> take()
    {
        EnterCriticalSection(&lock);
        std::vector<ChildNews> arrived;
        arrived.swap(queued);
        ResetEvent(ready);
        LeaveCriticalSection(&lock);
        return arrived;
    }

    CRITICAL_SECTION lock;
    std::vector<ChildNews> queued;
    HANDLE ready = nullptr;
};

// What a reader is given: its child's number and pipe, which it closes once
// it has read all, and the queue.
struct Reader {
    int child;
    HANDLE output;
    std::shared_ptr<NewsQueue> queue;
};

DWORD WINAPI read_output(void* parameter)
{
    const std::unique_ptr<Reader> reader(static_cast<Reader*>(parameter));
    std::array<char, 4096> buffer{};
    DWORD got = 0;
    // Ends with ERROR_BROKEN_PIPE once the child and all it started have closed the pipe.
    while (ReadFile(reader->output, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        if (got > 0)
            reader->queue->add({.child = reader->child, .output = std::string(buffer.data(), got)});
    }
    CloseHandle(reader->output);
    reader->queue->add({.child = reader->child, .output = {}, .output_ended = true});
    return 0;
}

struct Process {
    HANDLE process = nullptr;
    HANDLE reader = nullptr;  // the thread that reads its pipe
    bool output_ended = false;
    bool running = true;
};

void note_ending(int child, Process& process, std::vector<ChildNews>& news)
{
    WaitForSingleObject(process.reader, INFINITE);
    CloseHandle(process.reader);
    DWORD code = 1;
    GetExitCodeProcess(process.process, &code);
    CloseHandle(process.process);
    process.running = false;
    const ChildEnding ending = code == 0                ? ChildEnding::done
                               : code == control_c_exit ? ChildEnding::interrupted
                                                        : ChildEnding::failed;
    // The console hands its Ctrl-C to each of its processes on a thread of its
    // own, in no set order: a child can have ended by it before the handler of
    // this process has run. Give it a moment, so the station ends as they did.
    if (ending == ChildEnding::interrupted && !interrupted())
        WaitForSingleObject(interrupt_event(), interrupt_lag_ms);
    news.push_back(
        {.child = child, .output = {}, .output_ended = false, .ending = ending, .code = static_cast<int>(code)});
}

}  // namespace

struct ChildProcesses::State {
    std::string own_program;        // empty: Windows searches for the name
    std::wstring own_program_wide;  // the same, as CreateProcessW takes it
    // Every child started, by its number.
    std::vector<Process> processes;
    std::shared_ptr<NewsQueue> news = std::make_shared<NewsQueue>();
};

std::string find_own_program(const char*)
{
    // Windows always says which file a process runs: noted now, as the station
    // starts. Its folder may be longer than MAX_PATH: the buffer grows until
    // the whole path fits.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        if (length < path.size())
            return narrow_text(std::wstring_view(path.data(), length));
        path.resize(path.size() * 2);
    }
}

ChildProcesses::ChildProcesses(std::string own_program) : state(std::make_unique<State>())
{
    state->own_program = std::move(own_program);
    state->own_program_wide = wide_text(state->own_program);
}

ChildProcesses::~ChildProcesses()
{
    // A child still running is left to run, and its reader to read to the end.
    for (const Process& process : state->processes) {
        if (process.running) {
            CloseHandle(process.reader);
            CloseHandle(process.process);
        }
    }
}

int ChildProcesses::start(const std::vector<std::string>& command, std::string& why)
{
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
        why = cannot_start_line("a run", "error " + std::to_string(GetLastError()));
        return -1;
    }
    // Only the write end goes to the child. The children are started one after
    // the other and each write end is closed here at once, so none reaches another.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    PROCESS_INFORMATION process{};
    const char* program = state->own_program.empty() ? nullptr : state->own_program.c_str();
    // Wide: neither the program's path nor the command line is held to MAX_PATH
    // or to the system's code page. The line is UTF-8, the process code page.
    std::wstring line = wide_text(windows_command_line(command));
    const BOOL started = CreateProcessW(program ? state->own_program_wide.c_str() : nullptr, line.data(), nullptr,
                                        nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    const DWORD error = GetLastError();
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        why = cannot_start_line(program ? program : command[0], "error " + std::to_string(error));
        return -1;
    }
    CloseHandle(process.hThread);
    const int child = static_cast<int>(state->processes.size());
    auto* reader = new Reader{.child = child, .output = read_end, .queue = state->news};
    state->processes.push_back(
        {.process = process.hProcess, .reader = CreateThread(nullptr, 0, read_output, reader, 0, nullptr)});
    return child;
}

void hand_to_children(const char* name, const std::string& value)
{
    // CreateProcessW without an environment of its own gives each child ours.
    SetEnvironmentVariableA(name, value.c_str());
}

bool ChildProcesses::wait(int timeout_ms, std::vector<ChildNews>& news)
{
    std::vector<Process>& processes = state->processes;
    const auto running = [](const Process& process) { return process.running; };
    if (std::none_of(processes.begin(), processes.end(), running))
        return false;
    // Woken by news from a reader, or by the end of a child whose output has ended.
    std::vector<HANDLE> handles{state->news->ready};
    std::vector<int> ending;
    for (std::size_t i = 0; i < processes.size() && handles.size() < MAXIMUM_WAIT_OBJECTS; ++i) {
        if (processes[i].running && processes[i].output_ended) {
            handles.push_back(processes[i].process);
            ending.push_back(static_cast<int>(i));
        }
    }
    WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                           timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    for (ChildNews& item : state->news->take()) {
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

// As the station's own lines go, so that relayed lines end as they do and
// show a path as they do: the children's lines come unconverted.
void write_whole(std::string_view text)
{
    write_error_text(text);
    std::fflush(stderr);
}

}  // namespace station
