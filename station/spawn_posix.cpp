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
#include <utility>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace {

// The longest one poll sleeps: to reap children whose pipes have ended while
// others run, and to pass on a SIGTERM that came just before it.
constexpr int longest_poll_ms = 100;

struct Process {
    pid_t pid = -1;
    int output = -1;  // the read end of its pipe; -1 once it has ended
    bool running = true;
};

// The SIGTERM handler's: a signal handler reaches only what is static.
volatile std::sig_atomic_t terminated = 0;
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
// name is the first executable file of that name in PATH, as execvp searches it.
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

// Collects the child if it has ended; with `block`, waits for it.
void reap_one(int child, Process& process, bool block, std::vector<ChildNews>& news)
{
    int status = 0;
    const pid_t ended = waitpid(process.pid, &status, block ? 0 : WNOHANG);
    if (ended == process.pid) {
        process.running = false;
        note_ending(child, status, news);
    } else if (ended < 0 && errno != EINTR) {
        process.running = false;
        news.push_back({.child = child, .output = {}, .output_ended = false, .ending = Ending::failed, .code = 0});
    }
}

// Reads what a ready pipe holds; its end, or an error, closes it. Once the
// child's side has closed (`hung_up`), nothing more can come: all that is left
// is read to the end at once, so that a child's last lines and the end of its
// output reach the station in the same wait, never with a poll of the units
// between them.
void read_output(int child, Process& process, bool hung_up, std::vector<ChildNews>& news)
{
    std::array<char, 4096> buffer{};
    do {
        const ssize_t got = read(process.output, buffer.data(), buffer.size());
        if (got > 0) {
            news.push_back({.child = child, .output = std::string(buffer.data(), static_cast<std::size_t>(got))});
        } else if (got == 0 || errno != EINTR) {
            close(process.output);
            process.output = -1;
            news.push_back({.child = child, .output = {}, .output_ended = true});
        }
    } while (hung_up && process.output >= 0);
}

}  // namespace

struct ChildProcesses::State {
    std::string own_program;
    // Every child started, by its number.
    std::vector<Process> processes;
    // Whether the signal handling was changed for the children, and SIGCHLD's as it was.
    bool prepared = false;
    struct sigaction earlier_child { };
    bool passed_on = false;  // a SIGTERM has been passed on to the children

    void prepare();
    // Collects the children that have ended; with `block`, waits for the first one still running.
    void reap(bool block, std::vector<ChildNews>& news);
    void pass_on_term();
};

void ChildProcesses::State::prepare()
{
    if (prepared)
        return;
    prepared = true;
    // The children's statuses are ours to collect, whatever we were started with.
    struct sigaction action { };
    action.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &action, &earlier_child);
    terminated = 0;
    sigaction(SIGTERM, nullptr, &earlier_term);
    action = earlier_term;
    action.sa_handler = on_term;
    sigaction(SIGTERM, &action, nullptr);
}

void ChildProcesses::State::reap(bool block, std::vector<ChildNews>& news)
{
    for (std::size_t i = 0; i < processes.size(); ++i) {
        if (!processes[i].running)
            continue;
        reap_one(static_cast<int>(i), processes[i], block, news);
        if (block)
            return;
    }
}

void ChildProcesses::State::pass_on_term()
{
    if (!terminated || passed_on)
        return;
    for (const Process& process : processes) {
        if (process.running)
            kill(process.pid, SIGTERM);
    }
    passed_on = true;
}

std::string find_own_program(const char* started_as)
{
    const std::string file = program_as_the_system_says();
    return file.empty() ? program_from_name(started_as) : file;
}

ChildProcesses::ChildProcesses(std::string own_program) : state(std::make_unique<State>())
{
    state->own_program = std::move(own_program);
}

ChildProcesses::~ChildProcesses()
{
    // A child still running is left to run; only what this side holds is let go.
    for (const Process& process : state->processes) {
        if (process.output >= 0)
            close(process.output);
    }
    if (!state->prepared)
        return;
    sigaction(SIGTERM, &earlier_term, nullptr);
    sigaction(SIGCHLD, &state->earlier_child, nullptr);
}

int ChildProcesses::start(const std::vector<std::string>& command, std::string& why)
{
    state->prepare();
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
    const std::string& program = state->own_program;
    const int result =
        program.empty() ? ENOENT : posix_spawn(&pid, program.c_str(), &actions, nullptr, words.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (result != 0) {
        close(ends[0]);
        why = "cannot start " + (program.empty() ? command[0] : program) + ": " + std::strerror(result);
        return -1;
    }
    state->processes.push_back({.pid = pid, .output = ends[0], .running = true});
    return static_cast<int>(state->processes.size() - 1);
}

void hand_to_children(const char* name, const std::string& value)
{
    setenv(name, value.c_str(), 1);
}

bool ChildProcesses::wait(int timeout_ms, std::vector<ChildNews>& news)
{
    std::vector<Process>& processes = state->processes;
    // A child that has ended may still have output in its pipe.
    const auto followed = [](const Process& process) { return process.running || process.output >= 0; };
    if (std::none_of(processes.begin(), processes.end(), followed))
        return false;
    state->pass_on_term();
    std::vector<pollfd> pipes;
    std::vector<int> readers;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        if (processes[i].output >= 0) {
            pipes.push_back({processes[i].output, POLLIN, 0});
            readers.push_back(static_cast<int>(i));
        }
    }
    // Every pipe has ended: what is left is each child's exit, waited for
    // outright when the caller has nothing else to do; a SIGTERM still
    // wakes the wait and is passed on next time.
    if (pipes.empty() && timeout_ms < 0) {
        state->reap(true, news);
        return true;
    }
    const int wait_ms = timeout_ms < 0 ? longest_poll_ms : std::min(timeout_ms, longest_poll_ms);
    poll(pipes.data(), pipes.size(), wait_ms);
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        if (pipes[i].revents != 0)
            read_output(readers[i], processes[static_cast<std::size_t>(readers[i])], (pipes[i].revents & POLLHUP) != 0,
                        news);
    }
    state->reap(false, news);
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
