// Standard error as a terminal on POSIX: isatty, TERM, TIOCGWINSZ and SIGWINCH.
#include "station/terminal.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace station {

namespace {

// Written by the handler and cleared by terminal_resized, so several resizes between two calls
// count as one.
volatile std::sig_atomic_t resized = 0;

void on_resize(int)
{
    resized = 1;
}

}  // namespace

bool terminal_takes_view()
{
    const char* term = std::getenv("TERM");
    if (!isatty(STDERR_FILENO) || !term || !*term || std::strcmp(term, "dumb") == 0)
        return false;
    // sa_flags stays zero, so without SA_RESTART a resize can cut a blocking call short with
    // EINTR; the code around it must allow for that.
    struct sigaction action { };
    action.sa_handler = on_resize;
    sigemptyset(&action.sa_mask);
    sigaction(SIGWINCH, &action, nullptr);
    return true;
}

TerminalSize terminal_size()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0)
        return {};
    return {size.ws_col, size.ws_row};
}

bool terminal_resized()
{
    const bool was = resized != 0;
    resized = 0;
    return was;
}

void terminal_restore()
{
    // SIGWINCH is ignored by default, so later resizes leave the flag alone.
    std::signal(SIGWINCH, SIG_DFL);
}

}  // namespace station
