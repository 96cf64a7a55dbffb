// The station's children on POSIX: posix_spawn of this same program, its
// standard output and error into one pipe, and poll over all the pipes.
#include "station/spawn.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace {

// The longest a wait sleeps before it looks up: to reap children whose pipes
// have ended while others run, and to pass on a SIGTERM that came just before it.
constexpr int look_up_ms = 100;

struct Process {
    pid_t pid = -1;
    int output = -1;  // the read end of its pipe; -1 once it has ended
    bool running = true;
};

// Every child started, by its number; they live as long as the station.
std::vector<Process> processes;
bool prepared = false;

volatile std::sig_atomic_t terminated = 0;
bool passed_on = false;
struct sigaction earlier_term { };

// A SIGTERM is the station's to pass on: noted here, then handled as it was.
void on_term(int signal_number)
{
    terminated = 1;
    if (earlier_term.sa_handler == SIG_IGN)
        return;
    if (earlier_term.sa_handler != SIG_DFL) {
        earlier_term.sa_handler(signal_number);
        return;
    }
    sigaction(SIGTERM, &earlier_term, nullptr);
    raise(SIGTERM);
}

void prepare()
{
    if (prepared)
        return;
    prepared = true;
    // The children's statuses are ours to collect, whatever we were started with.
    std::signal(SIGCHLD, SIG_DFL);
    struct sigaction action { };
    sigaction(SIGTERM, nullptr, &earlier_term);
    action = earlier_term;
    action.sa_handler = on_term;
    sigaction(SIGTERM, &action, nullptr);
}

// This program's own file, as find_own_program found it; empty when it could
// not, and then no child is started: a name looked up later could lead to
// another copy.
std::string own_program;

// The absolute path of an existing regular file, its links resolved; empty when
// there is none.
std::string existing_file(const char* path)
{
    char* const resolved = realpath(path, nullptr);
    std::string file = resolved ? resolved : "";
    std::free(resolved);
    struct stat status { };
    if (!file.empty() && (stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)))
        file.clear();
    return file;
}

// The file the system says this process runs; empty where it cannot say.
std::string program_as_the_system_says()
{
#if defined(__APPLE__)
    // macOS: dyld's record of the main executable, its size asked for first
    // when the path is longer than PATH_MAX.
    std::vector<char> path(PATH_MAX);
    auto size = static_cast<std::uint32_t>(path.size());
    if (_NSGetExecutablePath(path.data(), &size) != 0) {
        path.resize(size);
        if (_NSGetExecutablePath(path.data(), &size) != 0)
            return {};
    }
    return existing_file(path.data());
#elif FLASHER_LINUX_EXTRAS
    std::array<char, PATH_MAX> link{};
    const ssize_t length = readlink("/proc/self/exe", link.data(), link.size() - 1);
    return length > 0 ? std::string(link.data(), static_cast<std::size_t>(length)) : std::string();
#else
    return {};
#endif
}

// The file the shell started from `started_as`, for a system that cannot say:
// a name with a slash is a path from the folder the program started in; a bare
// name is the first executable file of that name in PATH, as execvp looks.
std::string program_from_name(const char* started_as)
{
    const std::string_view name = started_as ? started_as : "";
    if (name.empty())
        return {};
    if (name.find('/') != std::string_view::npos)
        return existing_file(started_as);
    // Without PATH, the system's default one, as execvp takes it.
    const char* const search = std::getenv("PATH");
    std::string default_search;
    if (!search) {
        default_search.resize(confstr(_CS_PATH, nullptr, 0));
        if (!default_search.empty())
            confstr(_CS_PATH, default_search.data(), default_search.size());
    }
    std::string_view folders = search ? search : default_search.c_str();
    while (true) {
        const std::size_t end = std::min(folders.find(':'), folders.size());
        // An empty entry is the current folder.
        const std::string folder(end == 0 ? std::string_view(".") : folders.substr(0, end));
        const std::string candidate = folder + "/" + std::string(name);
        if (access(candidate.c_str(), X_OK) == 0) {
            std::string file = existing_file(candidate.c_str());
            if (!file.empty())
                return file;
        }
        if (end == folders.size())
            return {};
        folders.remove_prefix(end + 1);
    }
}

void note_ending(int child, int status, std::vector<ChildNews>& news)
{
    // A child that could not end by its signal ends with the shell's number for it.
    const bool exited = WIFEXITED(status);
    const int code = exited ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const bool by_interrupt =
        exited ? code == 128 + SIGINT || code == 128 + SIGTERM : code == SIGINT || code == SIGTERM;
    const Ending ending = by_interrupt ? Ending::interrupted
                          : !exited    ? Ending::signalled
                          : code == 0  ? Ending::done
                                       : Ending::failed;
    news.push_back({.child = child, .output = {}, .output_ended = false, .ending = ending, .code = code});
}

// Collects the children that have ended; with `block`, waits for the first one still running.
void reap(bool block, std::vector<ChildNews>& news)
{
    for (std::size_t i = 0; i < processes.size(); ++i) {
        Process& process = processes[i];
        if (!process.running)
            continue;
        int status = 0;
        const pid_t ended = waitpid(process.pid, &status, block ? 0 : WNOHANG);
        if (ended == process.pid) {
            process.running = false;
            note_ending(static_cast<int>(i), status, news);
        } else if (ended < 0 && errno != EINTR) {
            process.running = false;
            news.push_back({.child = static_cast<int>(i),
                            .output = {},
                            .output_ended = false,
                            .ending = Ending::failed,
                            .code = 0});
        }
        if (block)
            return;
    }
}

}  // namespace

void find_own_program(const char* started_as)
{
    own_program = program_as_the_system_says();
    if (own_program.empty())
        own_program = program_from_name(started_as);
}

int start_child(const std::vector<std::string>& command, std::string& why)
{
    prepare();
    std::array<int, 2> ends{};
    if (pipe(ends.data()) != 0) {
        why = std::string("cannot start a run: ") + std::strerror(errno);
        return -1;
    }
    // Neither end may reach another child: only the copies made below do.
    for (const int end : ends)
        fcntl(end, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    std::vector<char*> words;
    for (const std::string& word : command)
        words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    pid_t pid = -1;
    const int result =
        own_program.empty() ? ENOENT : posix_spawn(&pid, own_program.c_str(), &actions, nullptr, words.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (result != 0) {
        close(ends[0]);
        why = "cannot start " + (own_program.empty() ? command[0] : own_program) + ": " + std::strerror(result);
        return -1;
    }
    processes.push_back({.pid = pid, .output = ends[0], .running = true});
    return static_cast<int>(processes.size() - 1);
}

void hand_to_children(const char* name, const std::string& value)
{
    setenv(name, value.c_str(), 1);
}

bool wait_for_children(int timeout_ms, std::vector<ChildNews>& news)
{
    // A child that has ended may still have output in its pipe.
    const auto followed = [](const Process& process) { return process.running || process.output >= 0; };
    if (std::none_of(processes.begin(), processes.end(), followed))
        return false;
    if (terminated && !passed_on) {
        for (const Process& process : processes) {
            if (process.running)
                kill(process.pid, SIGTERM);
        }
        passed_on = true;
    }
    std::vector<pollfd> pipes;
    std::vector<int> readers;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        if (processes[i].output >= 0) {
            pipes.push_back({processes[i].output, POLLIN, 0});
            readers.push_back(static_cast<int>(i));
        }
    }
    // Every pipe has ended: what is left is each child's exit, waited for
    // outright when the caller has nothing else to look after; a SIGTERM still
    // wakes the wait and is passed on next time.
    if (pipes.empty() && timeout_ms < 0) {
        reap(true, news);
        return true;
    }
    const int wait_ms = timeout_ms < 0 ? look_up_ms : std::min(timeout_ms, look_up_ms);
    poll(pipes.data(), pipes.size(), wait_ms);
    std::array<char, 4096> buffer{};
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        if (pipes[i].revents == 0)
            continue;
        Process& process = processes[static_cast<std::size_t>(readers[i])];
        const ssize_t got = read(pipes[i].fd, buffer.data(), buffer.size());
        if (got > 0) {
            news.push_back({.child = readers[i], .output = std::string(buffer.data(), static_cast<std::size_t>(got))});
        } else if (got == 0 || errno != EINTR) {
            close(process.output);
            process.output = -1;
            news.push_back({.child = readers[i], .output = {}, .output_ended = true});
        }
    }
    reap(false, news);
    return true;
}

void write_whole(std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}
