// The station's children on POSIX: posix_spawn of this same program, its
// standard output and error into one pipe, and poll over all the pipes.
#include "flasher/spawn.h"

#include "flasher/interrupt.h"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// How long the relay waits on the pipes before it looks up: to reap children
// whose pipes have ended while others run, and to pass on a SIGTERM that came
// just before the wait.
constexpr int look_up_ms = 100;

volatile std::sig_atomic_t terminated = 0;
struct sigaction earlier_term {};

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

void note_term()
{
    struct sigaction action {};
    sigaction(SIGTERM, nullptr, &earlier_term);
    action = earlier_term;
    action.sa_handler = on_term;
    sigaction(SIGTERM, &action, nullptr);
}

// This program's own file, so that every child runs exactly it; empty where the
// system cannot say, and then the children are started by name as the shell would.
std::string own_program()
{
#if defined(__linux__)
    std::array<char, PATH_MAX> path{};
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length > 0)
        return {path.data(), static_cast<std::size_t>(length)};
#endif
    return {};
}

void start(Child& child, const std::string& program, const std::vector<std::string>& command)
{
    std::array<int, 2> ends{};
    if (pipe(ends.data()) != 0) {
        child.ending = Ending::failed;
        child.last_line = std::string("cannot start a run: ") + std::strerror(errno);
        return;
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
    const int result = program.empty()
        ? posix_spawnp(&child.handles.process, words[0], &actions, nullptr, words.data(), environ)
        : posix_spawn(&child.handles.process, program.c_str(), &actions, nullptr, words.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (result != 0) {
        close(ends[0]);
        child.ending = Ending::failed;
        child.last_line = "cannot start " + (program.empty() ? command[0] : program) + ": " + std::strerror(result);
        return;
    }
    child.handles.output = ends[0];
}

void set_ending(Child& child, int status)
{
    // A child that could not end by its signal ends with the shell's number for it.
    const bool exited = WIFEXITED(status);
    const int number = exited ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const bool by_interrupt = exited ? number == 128 + SIGINT || number == 128 + SIGTERM
                                     : number == SIGINT || number == SIGTERM;
    child.number = number;
    child.ending = by_interrupt        ? Ending::interrupted
                   : !exited           ? Ending::signalled
                   : number == 0       ? Ending::done
                                       : Ending::failed;
}

// Collects the children that have ended; with `block`, waits for the first one still running.
void reap(std::span<Child> children, bool block)
{
    for (Child& child : children) {
        if (child.ending != Ending::running)
            continue;
        int status = 0;
        const pid_t ended = waitpid(child.handles.process, &status, block ? 0 : WNOHANG);
        if (ended == child.handles.process)
            set_ending(child, status);
        else if (ended < 0 && errno != EINTR)
            child.ending = Ending::failed;
        if (block)
            return;
    }
}

void follow(std::span<Child> children)
{
    bool passed_on = false;
    std::vector<pollfd> pipes;
    std::vector<Child*> readers;
    std::array<char, 4096> buffer{};
    for (;;) {
        if (terminated && !passed_on) {
            for (const Child& child : children) {
                if (child.ending == Ending::running)
                    kill(child.handles.process, SIGTERM);
            }
            passed_on = true;
        }
        pipes.clear();
        readers.clear();
        bool running = false;
        for (Child& child : children) {
            running = running || child.ending == Ending::running;
            if (child.handles.output >= 0) {
                pipes.push_back({child.handles.output, POLLIN, 0});
                readers.push_back(&child);
            }
        }
        if (!running && pipes.empty())
            return;
        // Every pipe has ended: what is left is each child's exit, waited for
        // outright; a SIGTERM still wakes the wait and is passed on above.
        if (pipes.empty()) {
            reap(children, true);
            continue;
        }
        poll(pipes.data(), pipes.size(), look_up_ms);
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            if (pipes[i].revents == 0)
                continue;
            Child& child = *readers[i];
            const ssize_t got = read(pipes[i].fd, buffer.data(), buffer.size());
            if (got > 0) {
                relay_output(child, {buffer.data(), static_cast<std::size_t>(got)});
            } else if (got == 0 || errno != EINTR) {
                close(child.handles.output);
                child.handles.output = -1;
                end_output(child);
            }
        }
        reap(children, false);
    }
}

} // namespace

void run_children(std::span<Child> children, const std::vector<std::vector<std::string>>& commands)
{
    // The children's statuses are ours to collect, whatever we were started with.
    std::signal(SIGCHLD, SIG_DFL);
    note_term();
    const std::string program = own_program();
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (interrupted())
            children[i].ending = Ending::interrupted;
        else
            start(children[i], program, commands[i]);
    }
    follow(children);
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
