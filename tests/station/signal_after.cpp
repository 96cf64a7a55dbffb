// Sits between virtual-usb and the station where a terminal would be: runs
// the command in a process group of its own, passes its standard error through,
// and once COUNT lines holding TEXT have gone by, sends the signal to the whole
// group, as Ctrl-C does, or to the command alone, as kill does (KILL: as the
// OOM killer or a crash ends it). Ends with the command's status, 128 + N when
// signal N ended it.
// A USR1 to virtual-usb makes a unit's change happen once the station has said
// what the test waits for: run around virtual-usb itself ("here": the command
// stays in our group, and gets the signal alone), or inside it around the
// station ("parent": the signal goes to virtual-usb, our parent).
//   signal_after TEXT COUNT INT|TERM|KILL|USR1 group|alone|here|parent COMMAND [ARG...]
#include "relay_lines.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: signal_after TEXT COUNT INT|TERM|KILL|USR1 group|alone|here|parent COMMAND [ARG...]\n");
        return 125;
    }
    const std::string text = argv[1];
    const int count = std::atoi(argv[2]);
    const int signal_number = std::strcmp(argv[3], "TERM") == 0   ? SIGTERM
                              : std::strcmp(argv[3], "KILL") == 0 ? SIGKILL
                              : std::strcmp(argv[3], "USR1") == 0 ? SIGUSR1
                                                                  : SIGINT;
    const bool group = std::strcmp(argv[4], "group") == 0;
    const bool own_group = std::strcmp(argv[4], "here") != 0;
    const bool parent = std::strcmp(argv[4], "parent") == 0;
    const pid_t our_parent = getppid();
    int lines = -1;
    const pid_t child = start_relayed(argv + 5, own_group, lines);
    if (child < 0)
        return 125;
    int seen = 0;
    const bool passed = pass_lines(lines, [&](const std::string& line) {
        if (line.find(text) != std::string::npos && ++seen == count)
            kill(parent ? our_parent : group ? -child : child, signal_number);
    });
    return passed ? status_of(child) : 125;
}
