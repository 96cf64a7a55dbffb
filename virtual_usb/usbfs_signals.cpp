#include "virtual_usb/usbfs_signals.h"

#include "virtual_usb/record.h"
#include "virtual_usb/usbfs.h"

#include <glib.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace virtual_usb {

namespace {

// Set by the main thread around the command's run, read by the worker thread.
std::atomic<pid_t> command_pid{0};

// Each process by its parent, as /proc/PID/stat gives it; false when /proc cannot be read.
bool read_parents(std::multimap<pid_t, pid_t>& children)
{
    GDir* processes = g_dir_open("/proc", 0, nullptr);
    if (!processes)
        return false;
    while (const char* name = g_dir_read_name(processes)) {
        const pid_t pid = std::atoi(name);
        gchar* line = nullptr;
        if (pid <= 0 || !g_file_get_contents((std::string("/proc/") + name + "/stat").c_str(), &line, nullptr, nullptr))
            continue;
        // "PID (NAME) STATE PPID ...": the name may hold anything, ')' too.
        const char* end_of_name = std::strrchr(line, ')');
        pid_t parent = 0;
        if (end_of_name && std::sscanf(end_of_name + 1, " %*c %d", &parent) == 1)
            children.emplace(parent, pid);
        g_free(line);
    }
    g_dir_close(processes);
    return true;
}

// The command and every process below it, found by their parents in /proc;
// none when /proc cannot be read.
std::vector<pid_t> command_tree()
{
    std::vector<pid_t> tree;
    if (command_pid == 0)
        return tree;
    std::multimap<pid_t, pid_t> children;
    if (!read_parents(children))
        return tree;
    tree.push_back(command_pid);
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto [first, last] = children.equal_range(tree[i]);
        for (auto child = first; child != last; ++child)
            tree.push_back(child->second);
    }
    return tree;
}

}  // namespace

// Goes to the process's main thread: a signal to the whole process could be
// taken by one of libusb's threads while the main thread has every signal
// blocked for the ioctl, and the run could take its next step before seeing it.
void send_signal(const File& file, int signal)
{
    const bool sent = file.pid > 0 && tgkill(file.pid, file.pid, signal) == 0;
    record_signal(*file.unit, signal, sent, false);
}

void send_signal_to_all(Unit& unit, int signal)
{
    int sent = 0;
    for (const pid_t pid : command_tree())
        sent += tgkill(pid, pid, signal) == 0;
    record_signal(unit, signal, sent > 0, true);
}

void set_command_pid(pid_t pid)
{
    command_pid = pid;
}

}  // namespace virtual_usb
