#include "tests/support/virtual_run.h"

#include "tests/support/argv.h"
#include "tests/support/lines.h"
#include "tests/support/usb_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// What another user runs must lie where that user can reach it, which the
// build tree need not be (a clone under /root): the program, and what it
// preloads, are copied into a folder of their own, removed with the run.
class ReachableCopies {
public:
    explicit ReachableCopies(bool wanted)
    {
        if (!wanted)
            return;
        std::random_device random;
        do
            dir_ = fs::temp_directory_path() / ("flasher-for-another-user-" + std::to_string(random()));
        while (!fs::create_directory(dir_));
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    ReachableCopies(const ReachableCopies&) = delete;
    ReachableCopies& operator=(const ReachableCopies&) = delete;
    ~ReachableCopies()
    {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // The copy's path; the path itself when no copies are wanted. Names found
    // on the library path are left as they are.
    std::string of(const std::string& path)
    {
        if (dir_.empty() || path.find('/') == std::string::npos)
            return path;
        const fs::path copy = dir_ / fs::path(path).filename();
        fs::copy_file(path, copy);
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        return copy;
    }

private:
    fs::path dir_;
};

// A request the unit refused or does not model: the program asked for
// something no test has looked at, so the run that did so fails.
bool is_unanswered(const std::string& event)
{
    return event.starts_with("urb type ") || (event.starts_with("ioctl ") && event.ends_with(" refused"));
}

}  // namespace

VirtualRun plain_run(std::vector<std::string> units, std::vector<std::string> arguments)
{
    VirtualRun run;
    run.units = std::move(units);
    run.arguments = std::move(arguments);
    return run;
}

VirtualOutcome run_virtual(const fs::path& dir, const VirtualRun& run, std::chrono::seconds bound)
{
    ReachableCopies copies(!run.user.empty());
    std::vector<std::string> command = run.around;
    command.insert(command.end(), {VIRTUAL_USB, "--record", dir});
    if (!run.user.empty())
        command.insert(command.end(), {"--user", run.user});
    for (const std::string& unit : run.units)
        command.insert(command.end(), {"--unit", unit});
    command.push_back("--");
    // virtual-usb puts umockdev's preload first; env adds ours behind it.
    if (!run.preload.empty()) {
        std::string preloads = "LD_PRELOAD=libumockdev-preload.so.0";
        for (const std::string& library : run.preload)
            preloads.append(" ").append(copies.of(library));
        command.insert(command.end(), {"/usr/bin/env", preloads});
    }
    command.insert(command.end(), run.wrapper.begin(), run.wrapper.end());
    command.push_back(copies.of(FLASHER_LIBUSB));
    command.insert(command.end(), run.arguments.begin(), run.arguments.end());
    Argv argv(std::move(command));

    const std::string out = dir / "stdout";
    const std::string err = dir / "stderr";
    const pid_t child = fork();
    if (child == 0) {
        // A group of its own, so that a hung run can be ended whole.
        setpgid(0, 0);
        if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr))
            _exit(126);
        execv(argv.argv()[0], argv.argv());
        _exit(127);
    }
    VirtualOutcome result;
    if (child < 0)
        return result;
    setpgid(child, child);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            result.hung = true;
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    result.out = text_in(out);
    result.err = text_in(err);
    for (std::size_t unit = 1; unit <= run.units.size(); ++unit) {
        result.events.push_back(lines_in(dir / ("unit" + std::to_string(unit))));
        for (const std::string& event : result.events.back()) {
            if (is_unanswered(event))
                ADD_FAILURE() << "virtual-usb did not answer unit " << unit << ": " << event;
        }
    }
    return result;
}

std::vector<std::string> bulk_events(const std::vector<std::string>& events)
{
    std::vector<std::string> bulk;
    for (const std::string& event : events) {
        if (event.rfind("bulk ", 0) == 0)
            bulk.push_back(event);
    }
    return bulk;
}

std::string bulk_event(const std::string& oracle_write, const std::string& result)
{
    std::string hex;
    for (std::size_t i = oracle_write.find(' ', 6) + 1; i < oracle_write.size(); i += 3)
        hex += oracle_write.substr(i, 2);
    return "bulk 02 " + result + " " + hex;
}

std::string bulk_event(const std::string& oracle_write, int moved, const std::string& outcome)
{
    return bulk_event(oracle_write,
                      std::to_string(moved) + "/" + std::to_string(write_length(oracle_write)) + " " + outcome);
}

std::vector<std::string> bulk_record(const std::vector<std::string>& oracle_log)
{
    std::vector<std::string> record;
    for (const std::string& write : writes_of(oracle_log))
        record.push_back(bulk_event(write, write_length(write), "ok"));
    return record;
}

std::vector<std::string> many_locations()
{
    std::vector<std::string> locations;
    for (int port = 1; port <= 70; ++port)
        locations.push_back("1-" + std::to_string(port));
    std::sort(locations.rbegin(), locations.rend());
    return locations;
}
