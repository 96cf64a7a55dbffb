// The station's children: this same program once per unit, started with the
// platform's own calls, its standard output and error read through one pipe.
// Each platform starts and follows them in a file of its own; what is done with
// their lines is the station's, in station.cpp, the same on every platform.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
struct ChildHandles {
    void* process = nullptr;  // the process, to wait for and ask its exit code
    void* output = nullptr;   // the read end of its pipe
    void* reader = nullptr;   // the thread that reads it
};
#else
#include <sys/types.h>
struct ChildHandles {
    pid_t process = -1;
    int output = -1;  // the read end of its pipe; -1 once it has ended
};
#endif

// How a child ended, in the summary's terms.
enum class Ending {
    running,
    done,
    failed,       // with the child's last line, or `number` when it printed none
    interrupted,  // ended by the interrupt, or never started because of it
    signalled,    // ended by signal `number`
};

// One unit's run as the station follows it.
struct Child {
    std::string prefix;     // "[LOCATION SERIAL] ", in front of every line relayed
    std::string partial;    // what came after its last newline
    std::string last_line;  // the last line it printed, without the newline
    Ending ending = Ending::running;
    int number = 0;         // its exit status, or the signal that ended it
    ChildHandles handles;
};

// The station's side, in station.cpp, called as output arrives.
// Relays every whole line in `output`, each with the child's prefix, one write a line.
void relay_output(Child& child, std::string_view output);
// The child's output has ended: a last line without its newline is relayed with one.
void end_output(Child& child);
// The Windows command line that gives a child exactly these arguments.
std::string windows_command_line(std::span<const std::string> arguments);

// The platform's side.
// Starts one child per command (each command's first word is the program's
// name as it was started), all at once, unless an interrupt has come: then the
// rest are not started. Relays their output as it comes, then waits for each
// and fills in how it ended. POSIX: a SIGTERM to the station is passed on to
// every child; SIGINT from a terminal reaches them through the process group.
void run_children(std::span<Child> children, const std::vector<std::vector<std::string>>& commands);
// Writes text to standard error in one piece.
void write_whole(std::string_view text);
