// The station's children, started and followed the platform's way: this same
// program once per unit, its standard output and error read through one pipe.
// What becomes of their lines is the station's (station/relay.h); this side
// only hands back what it read and how each child ended.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// How a child process ended, in the summary's terms, or that it is running yet.
enum class ChildEnding {
    running,
    done,
    failed,       // with its last line, or its exit status when it printed none
    interrupted,  // ended by the interrupt, or never started because of it
    signalled,    // ended by a signal other than the interrupt's
};

// Which file this program is, so that every child runs exactly it: where the
// platform cannot say, found from `started_as`, the name it was started by (its
// argv[0]). Called once, as a station starts, before anything could change the
// folder or PATH that name is found by. Empty when it cannot be found: then
// POSIX starts no child (a name searched for later could lead to another
// copy), and Windows searches for the name.
std::string find_own_program(const char* started_as);

// What a wait for the children brought: output, the end of a child's output,
// or the end of the child itself.
struct ChildNews {
    int child;
    std::string output;  // bytes read, as they came
    bool output_ended = false;
    ChildEnding ending = ChildEnding::running;  // not running: the child has ended so
    int code = 0;                               // its exit status, or the signal that ended it
};

// Every child a station starts, and what the platform was changed for them:
// the object owns the processes' pipes and handles, and when it ends it closes
// what is left of them and puts back the signal handling it changed (POSIX:
// SIGCHLD's and SIGTERM's). One at a time in a process: a signal handler can
// reach only one.
class ChildProcesses {
public:
    // own_program: as find_own_program found it.
    explicit ChildProcesses(std::string own_program);
    ~ChildProcesses();
    ChildProcesses(const ChildProcesses&) = delete;
    ChildProcesses& operator=(const ChildProcesses&) = delete;

    // Starts `command` (its first word is the program's name as this one was
    // started) as this program's own file. Returns the child's number, from 0,
    // or -1 with the line that says why.
    int start(const std::vector<std::string>& command, std::string& why);

    // Waits at most timeout_ms (negative: as long as it takes) for news of the
    // children and appends it to `news`. Returns false, at once, when every
    // child has ended and all it printed has been read. POSIX: a SIGTERM to the
    // station is passed on to every running child once.
    bool wait(int timeout_ms, std::vector<ChildNews>& news);

    struct State;  // the platform's

private:
    std::unique_ptr<State> state;
};

// The line of a child that could not be started: "cannot start WHAT: WHY",
// WHAT the program or "a run" when no pipe could be made for it.
inline std::string cannot_start_line(std::string_view what, std::string_view why)
{
    return std::string("cannot start ").append(what).append(": ").append(why);
}

// Sets name=value in the environment every child started from now on gets.
void hand_to_children(const char* name, const std::string& value);

// Writes text to standard error in one piece.
void write_whole(std::string_view text);

}  // namespace station
