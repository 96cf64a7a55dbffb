// The POSIX children on their own: this test binary is also the child that the
// station's code starts, since it starts its own program, and each case asks it
// to behave as a run could: print a great deal, close its output and go on,
// fail, be killed, be interrupted, or show what it was handed. It is also a
// station of its own, started by a name that leads elsewhere once it runs.
#include "flasher/report.h"
#include "station/relay.h"
#include "tests/support/capture.h"
#include "tests/support/fresh_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view as_child = "--station-child";
constexpr std::string_view as_station = "--station-from";

// This binary, by the path it was started by: the children's first word; and
// its file, as a station finds it.
std::string this_program;
std::string own_program;

// Every descriptor from 3 on that a program started now would be handed.
std::set<std::string> inherited_descriptors()
{
    std::set<std::string> found;
    for (int fd = 3; fd < 1024; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags == -1 || (flags & FD_CLOEXEC) != 0)
            continue;
        std::array<char, 256> target{};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = readlink(link.c_str(), target.data(), target.size() - 1);
        found.insert(std::to_string(fd) + " " + std::string(target.data(), length > 0 ? std::size_t(length) : 0));
    }
    return found;
}

// What this binary does when started as a child: MODE [ARG].
int act_as_child(std::string_view mode, const char* argument)
{
    if (mode == "lines") {
        for (int i = 0, count = std::atoi(argument); i < count; ++i)
            std::fprintf(stderr, "line %d\n", i);
        return 0;
    }
    if (mode == "closes-then-runs") {
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argument)));
        return 0;
    }
    if (mode == "fails") {
        std::fputs("first\nlast words", stderr);
        return 3;
    }
    if (mode == "killed") {
        std::fputs("going\n", stderr);
        std::raise(SIGKILL);
    }
    if (mode == "interrupted")
        std::raise(SIGTERM);
    if (mode == "exits")
        return std::atoi(argument);
    if (mode == "descriptors") {
        for (const std::string& descriptor : inherited_descriptors())
            std::fprintf(stderr, "%s\n", descriptor.c_str());
        return 0;
    }
    return 125;
}

struct Ran {
    std::vector<station::Child> children;
    std::string err;
};

// Starts one child per command of MODE [ARG], named "[0] ", "[1] ", ...; fills
// `ours` with what the children could inherit from us as they start.
Ran run(const std::vector<std::vector<std::string>>& modes, std::set<std::string>* ours = nullptr)
{
    Ran ran;
    std::vector<std::vector<std::string>> commands;
    for (std::size_t i = 0; i < modes.size(); ++i) {
        ran.children.emplace_back().prefix.append("[").append(std::to_string(i)).append("] ");
        std::vector<std::string> command{this_program, std::string(as_child)};
        command.insert(command.end(), modes[i].begin(), modes[i].end());
        commands.push_back(command);
    }
    ran.err = capture_stderr([&] {
        if (ours)
            *ours = inherited_descriptors();
        station::ChildProcesses processes(own_program);
        station::run_children(processes, *station::plain_lines(), ran.children, commands);
    });
    return ran;
}

TEST(Children, AFullPipeAndAPipeClosedEarlyStopNothing)
{
    // 100,000 lines fill the pipe many times over while a sibling has closed
    // its output and runs on.
    const Ran ran = run({{"closes-then-runs", "500"}, {"lines", "100000"}});

    std::string want;
    for (int i = 0; i < 100000; ++i)
        want += "[1] line " + std::to_string(i) + "\n";
    EXPECT_EQ(ran.err, want);
    EXPECT_EQ(ran.children[0].ending, station::ChildEnding::done);
    EXPECT_EQ(ran.children[0].last_line, "");
    EXPECT_EQ(ran.children[1].ending, station::ChildEnding::done);
    EXPECT_EQ(ran.children[1].last_line, "line 99999");
}

TEST(Children, EachEndingIsToldApart)
{
    const Ran ran = run(
        {{"fails"}, {"killed"}, {"interrupted"}, {"exits", "130"}, {"lines", "1"}, {"exits", "143"}, {"exits", "129"}});

    EXPECT_EQ(ran.children[0].ending, station::ChildEnding::failed);
    EXPECT_EQ(ran.children[0].code, 3);
    EXPECT_EQ(ran.children[0].last_line, "last words");
    EXPECT_EQ(ran.children[1].ending, station::ChildEnding::signalled);
    EXPECT_EQ(ran.children[1].code, SIGKILL);
    EXPECT_EQ(ran.children[1].last_line, "going");
    EXPECT_EQ(ran.children[2].ending, station::ChildEnding::interrupted);
    // A child whose signal could not end it ends with the shell's number for
    // it: 128 + SIGINT or SIGTERM is interrupted, any other status failed.
    EXPECT_EQ(ran.children[3].ending, station::ChildEnding::interrupted);
    EXPECT_EQ(ran.children[4].ending, station::ChildEnding::done);
    EXPECT_EQ(ran.children[5].ending, station::ChildEnding::interrupted);
    EXPECT_EQ(ran.children[6].ending, station::ChildEnding::failed);
    EXPECT_EQ(ran.children[6].code, 129);
    std::istringstream lines(ran.err);
    std::multiset<std::string> relayed;
    for (std::string line; std::getline(lines, line);)
        relayed.insert(line);
    EXPECT_EQ(relayed, (std::multiset<std::string>{"[0] first", "[0] last words", "[1] going", "[4] line 0"}));
}

TEST(Children, NoChildIsHandedAnotherChildsPipe)
{
    // The first child's pipe is open while the second starts.
    std::set<std::string> ours;
    const Ran ran = run({{"closes-then-runs", "300"}, {"descriptors"}}, &ours);

    std::istringstream lines(ran.err);
    for (std::string line; std::getline(lines, line);) {
        ASSERT_EQ(line.rfind("[1] ", 0), 0u) << line;
        EXPECT_TRUE(ours.count(line.substr(4))) << "handed " << line.substr(4);
    }
    EXPECT_EQ(ran.children[1].ending, station::ChildEnding::done);
}

// A handler of the program's own, as the interrupts' is when a station starts.
void earlier_handler(int)
{
}

// The set changes SIGCHLD (the children's statuses its own to collect) and
// SIGTERM for its children while it holds them, and puts back what it found
// once it ends.
TEST(Children, TheSetPutsBackTheSignalHandlingItChanged)
{
    struct sigaction ignore_child { };
    ignore_child.sa_handler = SIG_IGN;
    struct sigaction own_term { };
    own_term.sa_handler = earlier_handler;
    struct sigaction child_before { };
    struct sigaction term_before { };
    sigaction(SIGCHLD, &ignore_child, &child_before);
    sigaction(SIGTERM, &own_term, &term_before);
    struct sigaction child_now { };
    struct sigaction term_now { };
    {
        station::ChildProcesses processes(own_program);
        std::vector<station::Child> children(1);
        capture_stderr([&] {
            station::run_children(processes, *station::plain_lines(), children,
                                  {{this_program, std::string(as_child), "lines", "1"}});
        });
        EXPECT_EQ(children[0].ending, station::ChildEnding::done);
        sigaction(SIGCHLD, nullptr, &child_now);
        sigaction(SIGTERM, nullptr, &term_now);
        EXPECT_NE(child_now.sa_handler, SIG_IGN);
        EXPECT_NE(term_now.sa_handler, earlier_handler);
    }
    sigaction(SIGCHLD, nullptr, &child_now);
    sigaction(SIGTERM, nullptr, &term_now);
    EXPECT_EQ(child_now.sa_handler, SIG_IGN);
    EXPECT_EQ(term_now.sa_handler, earlier_handler);
    sigaction(SIGCHLD, &child_before, nullptr);
    sigaction(SIGTERM, &term_before, nullptr);
}

// What the earlier SIGTERM handler of three arguments was given.
volatile std::sig_atomic_t earlier_signal = 0;
volatile std::sig_atomic_t earlier_pid_right = 0;

void earlier_handler_with_info(int signal_number, siginfo_t* info, void* context)
{
    earlier_signal = signal_number;
    earlier_pid_right = info && context && info->si_signo == SIGTERM && info->si_pid == getpid();
}

// A SIGTERM the set takes while it holds its children goes on to the handler
// that was there before it, called the way it was installed: with its
// siginfo_t, and the process that sent it.
TEST(Children, AnEarlierHandlerWithInfoIsCalledWithIt)
{
    struct sigaction own_term { };
    own_term.sa_sigaction = earlier_handler_with_info;
    own_term.sa_flags = SA_SIGINFO;
    struct sigaction term_before { };
    sigaction(SIGTERM, &own_term, &term_before);
    {
        station::ChildProcesses processes(own_program);
        std::vector<station::Child> children(1);
        capture_stderr([&] {
            station::run_children(processes, *station::plain_lines(), children,
                                  {{this_program, std::string(as_child), "lines", "1"}});
        });
        kill(getpid(), SIGTERM);
    }
    sigaction(SIGTERM, &term_before, nullptr);
    EXPECT_EQ(earlier_signal, SIGTERM);
    EXPECT_EQ(earlier_pid_right, 1);
}

// Started by a name, this binary as a station: once it runs, its folder and
// PATH lead to another program of the same name, and its one child must still
// be this binary. Prints the child's lines and how it ended.
int act_as_station(const char* started_as, const char* elsewhere)
{
    station::ChildProcesses processes(station::find_own_program(started_as));
    setenv("PATH", elsewhere, 1);
    if (chdir(elsewhere) != 0)
        return 125;
    std::vector<station::Child> children(1);
    children[0].prefix = "[0] ";
    station::run_children(processes, *station::plain_lines(), children,
                          {{started_as, std::string(as_child), "lines", "1"}});
    std::fprintf(stderr, "ended %s\n", children[0].ending == station::ChildEnding::done ? "done" : "otherwise");
    return 0;
}

// Each way a shell starts a program by a name: a path from its folder, or a
// bare name searched for in PATH.
class StartedByName : public InFreshDir, public testing::WithParamInterface<const char*> { };

TEST_P(StartedByName, TheChildIsThisSameProgram)
{
    namespace fs = std::filesystem;
    const fs::path program = fs::canonical(this_program);
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directory(elsewhere);
    std::ofstream(elsewhere / program.filename()) << "#!/bin/sh\necho another copy >&2\n";
    fs::permissions(elsewhere / program.filename(), fs::perms::owner_all);
    const std::string name = program.filename().string();
    const std::string start = std::string(GetParam()) == "path"
                                  ? "cd '" + program.parent_path().string() + "' && exec ./" + name
                                  : "PATH='" + program.parent_path().string() + "' exec " + name;
    const std::string shell = start + " " + std::string(as_station) + " '" + elsewhere.string() + "' 2>&1";

    std::FILE* station = popen(shell.c_str(), "r");
    ASSERT_NE(station, nullptr);
    std::string out;
    std::array<char, 256> buffer{};
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), station)) > 0;)
        out.append(buffer.data(), got);
    EXPECT_EQ(pclose(station), 0);

    EXPECT_EQ(out, "[0] line 0\nended done\n");
}

INSTANTIATE_TEST_SUITE_P(Children, StartedByName, testing::Values("path", "bare-name"));

// The report is the station's alone: a child that held it open would keep it
// from being closed, and could write to it out of turn.
TEST(Children, NoChildIsHandedTheReport)
{
    const std::string report = testing::TempDir() + "children_report.jsonl";
    flasher::RunReport open_report;
    ASSERT_TRUE(open_report.open(report.c_str()));
    const Ran ran = run({{"descriptors"}});

    EXPECT_EQ(ran.children[0].ending, station::ChildEnding::done);
    EXPECT_EQ(ran.err.find(report), std::string::npos) << ran.err;
    std::remove(report.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && argv[1] == as_child)
        return act_as_child(argv[2], argc > 3 ? argv[3] : "0");
    if (argc > 2 && argv[1] == as_station)
        return act_as_station(argv[0], argv[2]);
    this_program = argv[0];
    own_program = station::find_own_program(argv[0]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
