// For signal_after and hold_after, which sit between virtual-usb and a
// station: the command run as a child whose standard error comes through a
// pipe, passed on to ours a byte at a time, with each whole line handed to the
// caller as it ends.
#pragma once

#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Starts command[0] with `command` as its arguments, in a process group of its
// own when own_group; `lines` becomes the read end of its standard error.
// Returns its pid, -1 when it cannot be started.
inline pid_t start_relayed(char** command, bool own_group, int& lines)
{
    int ends[2];
    if (pipe(ends) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        if (own_group)
            setpgid(0, 0);
        dup2(ends[1], STDERR_FILENO);
        close(ends[0]);
        close(ends[1]);
        execv(command[0], command);
        _exit(127);
    }
    // Set on both sides, so that the group exists before the first line comes.
    if (own_group)
        setpgid(child, child);
    close(ends[1]);
    lines = ends[0];
    return child;
}

// Passes everything from `lines` on to our standard error, calling
// on_line(line) once each line has gone by. False when passing on fails.
template <typename OnLine>
bool pass_lines(int lines, OnLine on_line)
{
    std::string line;
    char c = 0;
    while (read(lines, &c, 1) == 1) {
        if (write(STDERR_FILENO, &c, 1) != 1)
            return false;
        if (c != '\n') {
            line += c;
            continue;
        }
        on_line(line);
        line.clear();
    }
    return true;
}

// The command's exit status, 128 + N when signal N ended it.
inline int status_of(pid_t child)
{
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
