// The station's children on POSIX: posix_spawn of this same program, its
// standard output and error into one pipe, and poll over all the pipes.
//
// A SIGTERM to the station, and a child's end, also wake that poll: their
// handlers write a byte into a pipe of the station's own that poll watches
// with the children's, so a signal that lands just before the poll still ends
// it, and no timer is needed to catch it.
#include "station/spawn.h"

#include "platform/interrupt.h"

#include <algorithm>
#include <array>
#include <cassert>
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

namespace station {

namespace {

struct Process {
    pid_t pid = -1;
    int output = -1;  // the read end of its pipe; -1 once it has ended
    bool running = true;
};

// The signal handlers': a signal handler reaches only what is static. Hence
// one ChildProcesses at a time in a process.
volatile std::sig_atomic_t terminated = 0;
struct sigaction earlier_term { };
volatile std::sig_atomic_t wake_end = -1;  // the write end of the pipe that wakes the poll
bool children_exist = false;

// Ends the poll in progress, or the next one.
void wake_the_poll()
{
    const int saved_errno = errno;
    const char byte = 1;
    // A full pipe wakes the poll already: a write it refuses loses nothing.
    [[maybe_unused]] const ssize_t written = write(wake_end, &byte, 1);
    errno = saved_errno;
}

// A SIGTERM is the station's to pass on: noted here, then handled as it was,
// the earlier handler called the way it was installed.
void on_term(int signal_number, siginfo_t* info, void* context)
{
    terminated = 1;
    wake_the_poll();
    if ((earlier_term.sa_flags & SA_SIGINFO) != 0) {
        earlier_term.sa_sigaction(signal_number, info, context);
        return;
    }
    if (earlier_term.sa_handler == SIG_IGN)
        return;
    if (earlier_term.sa_handler != SIG_DFL) {
        earlier_term.sa_handler(signal_number);
        return;
    }
    // The default, put back as sigaction gave it and raised again: a handler
    // has no way to say a failure, and neither call fails for SIGTERM.
    (void)sigaction(SIGTERM, &earlier_term, nullptr);
    (void)raise(SIGTERM);
}

// A child has ended: the poll wakes to collect it.
void on_child(int)
{
    wake_the_poll();
}

// What a failed call of the station's own set-up says, as the child's line.
std::string cannot_start_a_run(int error)
{
    return cannot_start_line("a run", std::strerror(error));
}

// Both ends of a pipe closed when a child starts; with `nonblocking`, neither
// end ever blocks. False, with why, when fcntl fails.
bool keep_from_children(const std::array<int, 2>& ends, bool nonblocking, std::string& why)
{
    for (const int end : ends) {
        const int flags = nonblocking ? fcntl(end, F_GETFL) : 0;
        if (fcntl(end, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
            (nonblocking && fcntl(end, F_SETFL, flags | O_NONBLOCK) != 0)) {
            why = cannot_start_a_run(errno);
            return false;
        }
    }
    return true;
}

void close_both(std::array<int, 2>& ends)
{
    for (int& end : ends) {
        if (end >= 0)
            close(end);
        end = -1;
    }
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
        exited ? code == platform::exit_status_for_signal(SIGINT) || code == platform::exit_status_for_signal(SIGTERM)
               : code == SIGINT || code == SIGTERM;
    const ChildEnding ending = by_interrupt ? ChildEnding::interrupted
                               : !exited    ? ChildEnding::signalled
                               : code == 0  ? ChildEnding::done
                                            : ChildEnding::failed;
    news.push_back({.child = child, .output = {}, .output_ended = false, .ending = ending, .code = code});
}

// Collects the child if it has ended.
void reap_one(int child, Process& process, std::vector<ChildNews>& news)
{
    int status = 0;
    const pid_t ended = waitpid(process.pid, &status, WNOHANG);
    if (ended == process.pid) {
        process.running = false;
        note_ending(child, status, news);
    } else if (ended < 0 && errno != EINTR) {
        process.running = false;
        news.push_back({.child = child, .output = {}, .output_ended = false, .ending = ChildEnding::failed, .code = 0});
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
    // The pipe the signal handlers write into and the poll watches, and
    // whether SIGCHLD's and SIGTERM's handling was changed, SIGCHLD's as it was.
    std::array<int, 2> wake{-1, -1};
    bool child_handled = false;
    bool term_handled = false;
    struct sigaction earlier_child { };
    bool passed_on = false;  // a SIGTERM has been passed on to the children

    // The wake pipe and the handlers, before the first child; what failed is
    // said in why and tried again at the next start.
    bool prepare(std::string& why);
    // Collects the children that have ended; with `first_only`, looks at the first one still running alone.
    void reap(bool first_only, std::vector<ChildNews>& news);
    void pass_on_term();
    // Empties the wake pipe of the wakes that have been taken.
    void take_wakes() const;
};

bool ChildProcesses::State::prepare(std::string& why)
{
    if (wake[0] < 0) {
        if (pipe(wake.data()) != 0) {
            why = cannot_start_a_run(errno);
            return false;
        }
        if (!keep_from_children(wake, true, why)) {
            close_both(wake);
            return false;
        }
        wake_end = wake[1];
    }
    if (!child_handled) {
        // The children's statuses are ours to collect, whatever we were started
        // with, and each end wakes the poll; a child that stops or goes on does not.
        struct sigaction action { };
        action.sa_handler = on_child;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        child_handled = sigaction(SIGCHLD, &action, &earlier_child) == 0;
    }
    if (child_handled && !term_handled) {
        terminated = 0;
        struct sigaction action { };
        if (sigaction(SIGTERM, nullptr, &earlier_term) == 0) {
            action = earlier_term;
            action.sa_sigaction = on_term;
            action.sa_flags |= SA_SIGINFO;
            term_handled = sigaction(SIGTERM, &action, nullptr) == 0;
        }
    }
    if (!term_handled)
        why = cannot_start_a_run(errno);
    return term_handled;
}

void ChildProcesses::State::reap(bool first_only, std::vector<ChildNews>& news)
{
    for (std::size_t i = 0; i < processes.size(); ++i) {
        if (!processes[i].running)
            continue;
        reap_one(static_cast<int>(i), processes[i], news);
        if (first_only)
            return;
    }
}

void ChildProcesses::State::take_wakes() const
{
    std::array<char, 64> bytes{};
    while (read(wake[0], bytes.data(), bytes.size()) > 0) { }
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
    assert(!children_exist && "one ChildProcesses at a time: the signal handlers reach only one");
    children_exist = true;
    state->own_program = std::move(own_program);
}

ChildProcesses::~ChildProcesses()
{
    // A child still running is left to run; only what this side holds is let go.
    for (const Process& process : state->processes) {
        if (process.output >= 0)
            close(process.output);
    }
    // The handlers as they were before the wake pipe goes, which they write into.
    if (state->term_handled && sigaction(SIGTERM, &earlier_term, nullptr) != 0)
        write_whole(std::string("cannot put back the handling of SIGTERM: ") + std::strerror(errno) + "\n");
    if (state->child_handled && sigaction(SIGCHLD, &state->earlier_child, nullptr) != 0)
        write_whole(std::string("cannot put back the handling of SIGCHLD: ") + std::strerror(errno) + "\n");
    wake_end = -1;
    close_both(state->wake);
    children_exist = false;
}

int ChildProcesses::start(const std::vector<std::string>& command, std::string& why)
{
    if (!state->prepare(why))
        return -1;
    std::array<int, 2> ends{};
    if (pipe(ends.data()) != 0) {
        why = cannot_start_a_run(errno);
        return -1;
    }
    // Neither end may reach another child: only the copies made below do.
    if (!keep_from_children(ends, false, why)) {
        close_both(ends);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    if (const int failed = posix_spawn_file_actions_init(&actions); failed != 0) {
        close_both(ends);
        why = cannot_start_a_run(failed);
        return -1;
    }
    int failed = posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    if (failed == 0)
        failed = posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    std::vector<char*> words;
    for (const std::string& word : command)
        words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    pid_t pid = -1;
    const std::string& program = state->own_program;
    const int result = failed != 0       ? failed
                       : program.empty() ? ENOENT
                                         : posix_spawn(&pid, program.c_str(), &actions, nullptr, words.data(), environ);
    // Destroying what init made fails only for actions it did not make.
    (void)posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (failed != 0) {
        close(ends[0]);
        why = cannot_start_a_run(failed);
        return -1;
    }
    if (result != 0) {
        close(ends[0]);
        why = cannot_start_line(program.empty() ? command[0] : program, std::strerror(result));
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
    // Every pipe has ended: what is left is each child's exit, the first one
    // still running waited for outright when the caller has nothing else to
    // do. A child's end, a SIGTERM or any other signal wakes the poll.
    const bool exits_alone = pipes.empty() && timeout_ms < 0;
    const std::size_t had = news.size();
    if (exits_alone) {
        state->reap(true, news);
        if (news.size() > had)
            return true;
    }
    pipes.push_back({state->wake[0], POLLIN, 0});
    // A signal ends the wait without saying which pipes are ready: asked
    // again at once, so that a child's last output and its end, which came
    // together, are taken together.
    if (poll(pipes.data(), pipes.size(), timeout_ms < 0 ? -1 : timeout_ms) < 0)
        (void)poll(pipes.data(), pipes.size(), 0);
    for (std::size_t i = 0; i < readers.size(); ++i) {
        if (pipes[i].revents != 0)
            read_output(readers[i], processes[static_cast<std::size_t>(readers[i])], (pipes[i].revents & POLLHUP) != 0,
                        news);
    }
    state->take_wakes();
    state->reap(exits_alone, news);
    state->pass_on_term();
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

}  // namespace station
