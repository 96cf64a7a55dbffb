// Sits between virtual-usb and a station as signal_after does, to put one
// unit's end and another unit's attachment into the same pass of the station's
// loop. Once a line holding TEXT has gone by, it stops the command while it
// waits for its children (in poll), has virtual-usb (its parent) make the
// change set for its SIGUSR1, waits until PATH exists and every child of the
// command has ended, keeps the command stopped past the time its next poll is
// due, and lets it go on: all that happened meanwhile reaches the station in
// one wait. Ends with the command's status, 128 + N when signal N ended it.
//   hold_after TEXT PATH COMMAND [ARG...]
#include "relay_lines.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Longer than the station's time between two polls: once it goes on, a poll is due.
constexpr auto held_past_poll = 1500ms;
// How often the conditions are checked again while they do not hold.
constexpr auto poll_every = 5ms;

// The process's state letter, from its stat line: 'T' stopped, 'Z' ended; '?' when it cannot be read.
char state_of(pid_t process)
{
    std::ifstream stat_file("/proc/" + std::to_string(process) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // "PID (NAME) STATE ...": the name may hold anything but the last ')'.
    const std::size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() ? stat[name_end + 2] : '?';
}

// Whether every child of `parent` has ended (a zombie that its parent, being
// stopped, has not reaped); false while it has none, or cannot be read.
bool children_ended(pid_t parent)
{
    std::ifstream list("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    std::vector<std::string> children;
    for (std::string child; list >> child;)
        children.push_back(child);
    if (children.empty())
        return false;
    return std::all_of(children.begin(), children.end(),
                       [](const std::string& child) { return state_of(static_cast<pid_t>(std::stol(child))) == 'Z'; });
}

// Whether the process is in poll: blocked there, or stopped on its way out, to
// come back into it when it goes on.
bool in_poll(pid_t process)
{
    std::ifstream syscall_file("/proc/" + std::to_string(process) + "/syscall");
    long number = -1;
    if (!(syscall_file >> number))
        return false;
#ifdef SYS_poll
    if (number == SYS_poll)
        return true;
#endif
    return number == SYS_ppoll;
}

void hold(pid_t command, const std::string& path)
{
    for (;;) {
        kill(command, SIGSTOP);
        // Stopped for sure once its state says so; a command that has ended is held no more.
        char state = state_of(command);
        for (; state != 'T' && state != 'Z' && state != '?'; state = state_of(command))
            std::this_thread::sleep_for(poll_every);
        if (state != 'T')
            return;
        if (in_poll(command))
            break;
        kill(command, SIGCONT);
        std::this_thread::sleep_for(poll_every);
    }
    kill(getppid(), SIGUSR1);
    while (access(path.c_str(), F_OK) != 0 || !children_ended(command))
        std::this_thread::sleep_for(poll_every);
    std::this_thread::sleep_for(held_past_poll);
    kill(command, SIGCONT);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: hold_after TEXT PATH COMMAND [ARG...]\n");
        return 125;
    }
    const std::string text = argv[1];
    const std::string path = argv[2];
    int lines = -1;
    const pid_t child = start_relayed(argv + 3, false, lines);
    if (child < 0)
        return 125;
    // A Ctrl-C meant for the whole job is the command's to take; this side only passes its lines on.
    std::signal(SIGINT, SIG_IGN);
    bool held = false;
    const bool passed = pass_lines(lines, [&](const std::string& line) {
        if (!held && line.find(text) != std::string::npos) {
            hold(child, path);
            held = true;
        }
    });
    return passed ? status_of(child) : 125;
}
