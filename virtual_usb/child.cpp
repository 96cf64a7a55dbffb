#include "virtual_usb/child.h"

#include "virtual_usb/schedule.h"
#include "virtual_usb/signals.h"
#include "virtual_usb/usbfs.h"

#include <glib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <pwd.h>
#include <grp.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace virtual_usb {

namespace {

// The command's environment: the preloads, the TMPDIR it was given, and what a
// sanitizer-built command needs beside them. g_strfreev() frees it.
gchar** command_environment(const Testbed& testbed)
{
    gchar** environment = g_get_environ();
    const gchar* preload = g_environ_getenv(environment, "LD_PRELOAD");
    // The bind fix goes in front of umockdev's preload, whose binds it makes again.
    const std::string& bind_retry = testbed.bind_retry;
    const bool have_bind_retry = !bind_retry.empty();
    gchar* preloads = g_strconcat(have_bind_retry ? bind_retry.c_str() : "", have_bind_retry ? " " : "",
                                  "libumockdev-preload.so.0", preload ? " " : "", preload ? preload : "", nullptr);
    environment = g_environ_setenv(environment, "LD_PRELOAD", preloads, TRUE);
    g_free(preloads);
    if (!testbed.command_tmpdir.empty())
        environment = g_environ_setenv(environment, "TMPDIR", testbed.command_tmpdir.c_str(), TRUE);
    // A sanitizer-built command wants its runtime first; the preload comes first here.
    const gchar* asan = g_environ_getenv(environment, "ASAN_OPTIONS");
    gchar* asan_options = g_strconcat(asan ? asan : "", asan && *asan ? ":" : "", "verify_asan_link_order=0", nullptr);
    environment = g_environ_setenv(environment, "ASAN_OPTIONS", asan_options, TRUE);
    g_free(asan_options);
    return environment;
}

// The starts of the lines the child may write, made before the fork: the child
// of a threaded process writes, and allocates nothing.
struct StartLines {
    std::string cannot_start;
    std::string as_user;
    std::string cannot_become;
};

StartLines start_lines(const char* command, const char* user)
{
    return {std::string("virtual-usb: cannot start ") + command + ": ", user ? std::string(" as user ") + user : "",
            std::string("virtual-usb: cannot run as user ") + (user ? user : "") + ": "};
}

// In the child between fork and exec: one line from pieces made beforehand.
[[noreturn]] void say_why_not_and_exit(const std::string& start, const char* why, const char* as_user, int status)
{
    const std::string_view pieces[] = {start, why ? why : "unknown error", as_user, "\n"};
    for (const std::string_view piece : pieces) {
        if (write(STDERR_FILENO, piece.data(), piece.size()) < 0)
            break;
    }
    _exit(status);
}

// In the child: becomes the user, then the command, started from `program`
// (command[0] itself, or its copy).
[[noreturn]] void exec_command(char** command, const std::string& program, const passwd* account, gchar** environment,
                               const StartLines& lines)
{
    // The command takes SIGINT and SIGTERM as it would without us, and
    // SIGPIPE too, which the testbed ignores for its sockets.
    release_held_signals();
    signal(SIGPIPE, SIG_DFL);
    if (account && (setgroups(0, nullptr) != 0 || setgid(account->pw_gid) != 0 || setuid(account->pw_uid) != 0))
        say_why_not_and_exit(lines.cannot_become, strerrordesc_np(errno), "", 126);
    execvpe(program.c_str(), command, environment);
    // As env(1) does: 127 when there is no such command, 126 when it cannot be run.
    const int error = errno;
    if (error == ENOENT)
        say_why_not_and_exit(lines.cannot_start, "not found", "", 127);
    struct stat file { };
    const bool has_path = std::strchr(program.c_str(), '/') != nullptr;
    if (error == EACCES && has_path && stat(program.c_str(), &file) != 0 && errno == EACCES)
        say_why_not_and_exit(lines.cannot_start, "not reachable", lines.as_user.c_str(), 126);
    if (error == EACCES)
        say_why_not_and_exit(lines.cannot_start, "not executable", lines.as_user.c_str(), 126);
    say_why_not_and_exit(lines.cannot_start, strerrordesc_np(error), lines.as_user.c_str(), 126);
}

// Whether the user can reach `path`: a process of its own becomes the user and
// looks. One that cannot become the user says yes: the start then says why.
bool user_reaches(const char* path, const passwd& account)
{
    const pid_t looker = fork();
    if (looker == 0) {
        struct stat file { };
        const bool became = setgroups(0, nullptr) == 0 && setgid(account.pw_gid) == 0 && setuid(account.pw_uid) == 0;
        _exit(became && stat(path, &file) != 0 && errno == EACCES ? 1 : 0);
    }
    int status = 0;
    while (looker > 0 && waitpid(looker, &status, 0) < 0 && errno == EINTR) { }
    return looker < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 1;
}

// The program the user's command starts: a program in a folder the user cannot
// enter (a clone under root's /root) runs from a copy in the testbed, with its
// own mode, as the bind fix does. Its arguments stay as they are: files they
// name must be where the user can read them. Without a copy, the start says
// "not reachable".
std::string program_for(const char* program, const passwd* account, const Testbed& testbed)
{
    struct stat file { };
    if (!account || !std::strchr(program, '/') || user_reaches(program, *account) || stat(program, &file) != 0 ||
        !S_ISREG(file.st_mode))
        return program;
    const std::string folder = testbed.root + "/command";
    gchar* name = g_path_get_basename(program);
    const std::string copy = folder + "/" + name;
    g_free(name);
    if ((mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) || chmod(folder.c_str(), 0755) != 0)
        return program;
    gchar* bytes = nullptr;
    gsize size = 0;
    const bool copied = g_file_get_contents(program, &bytes, &size, nullptr) &&
                        g_file_set_contents(copy.c_str(), bytes, static_cast<gssize>(size), nullptr) &&
                        chmod(copy.c_str(), file.st_mode & 0777) == 0;
    g_free(bytes);
    return copied ? copy : program;
}

bool has_ended(pid_t child)
{
    siginfo_t info{};
    info.si_pid = 0;
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == child;
}

// The changes come due while the command runs: the wait for its end is cut
// short by the next timed one, a SIGUSR1, or a unit's transfers.
void wait_for_end(pid_t child, Schedule& schedule, const sigset_t& waiting_mask)
{
    const int child_end = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    while (!has_ended(child)) {
        const int wait_ms = schedule.make_due_changes();
        std::array<pollfd, 2> ends{pollfd{child_end, POLLIN, 0}, pollfd{schedule.wake_fd(), POLLIN, 0}};
        // Without a pidfd, a poll every 50 ms.
        timespec wait{wait_ms / 1000, (wait_ms % 1000) * 1'000'000L};
        if (child_end < 0)
            wait = {0, 50'000'000L};
        ppoll(ends.data(), ends.size(), wait_ms < 0 && child_end >= 0 ? nullptr : &wait, &waiting_mask);
    }
    if (child_end >= 0)
        close(child_end);
}

int wait_for(pid_t child, Testbed& testbed, std::vector<Unit>& units)
{
    const sigset_t waiting_mask = pass_signals_to(child);
    {
        Schedule schedule(testbed, units);
        wait_for_end(child, schedule, waiting_mask);
    }
    stop_passing_signals();
    set_command_pid(0);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    // What the command started and left running (a station's children, once
    // the station has died) still talks to the units: their transfers belong
    // in the record, so they are waited for too.
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int run_child(char** command, const char* user, Testbed& testbed, std::vector<Unit>& units)
{
    gchar** environment = command_environment(testbed);
    const passwd* account = user ? getpwnam(user) : nullptr;
    if (user && !account)
        fail(std::string("no such user: ") + user);
    std::fflush(nullptr);
    const StartLines lines = start_lines(command[0], user);
    const std::string program = program_for(command[0], account, testbed);
    // Whatever the command leaves behind becomes ours to wait for.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t child = fork();
    if (child == 0)
        exec_command(command, program, account, environment, lines);
    g_strfreev(environment);
    if (child < 0)
        fail("cannot start the command");
    set_command_pid(child);
    return wait_for(child, testbed, units);
}

}  // namespace virtual_usb
