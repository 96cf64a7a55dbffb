#include "virtual_usb/testbed.h"

#include "usb/usb.h"
#include "virtual_usb/record.h"
#include "virtual_usb/usbfs.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ftw.h>
#include <grp.h>
#include <map>
#include <set>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::uint8_t serial_index = 3;

// Hubs have the IDs Linux gives its root hubs, which the flasher never takes.
constexpr unsigned hub_vendor = 0x1d6b;
constexpr unsigned hub_product = 0x0002;
static_assert(std::none_of(usb_ids.begin(), usb_ids.end(), [](const UsbIdPair& ids) {
    return ids.vendor == hub_vendor && ids.product == hub_product;
}));

constexpr std::array held_signals = {SIGINT, SIGTERM};

constexpr const char* bind_retry_name = "libvirtual_usb_bind_retry.so";

std::string hex(const std::uint8_t* data, std::size_t length)
{
    std::string text;
    char digits[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", data[i]);
        text += digits;
    }
    return text;
}

// A hub, or a unit: what libusb reads of a device in sysfs.
struct Device {
    std::string syspath;
    int bus;
    int address;
};

std::string device_text(const Device& device, const std::string& descriptors)
{
    char node[32];
    std::snprintf(node, sizeof node, "bus/usb/%03d/%03d", device.bus, device.address);
    return "P: " + device.syspath +
           "\n"
           "N: " +
           node +
           "\n"
           "E: SUBSYSTEM=usb\n"
           "E: DEVTYPE=usb_device\n"
           "E: DEVNAME=/dev/" +
           node +
           "\n"
           "A: busnum=" +
           std::to_string(device.bus) +
           "\\n\n"
           "A: devnum=" +
           std::to_string(device.address) +
           "\\n\n"
           "H: descriptors=" +
           descriptors + "\n";
}

// Interface 0 has bulk OUT 0x02 and bulk IN 0x81.
std::string unit_descriptors(const Unit& unit)
{
    const std::uint8_t descriptors[] = {
        18,
        1,
        0x00,
        0x02,
        0,
        0,
        0,
        64,
        std::uint8_t(unit.vendor),
        std::uint8_t(unit.vendor >> 8),
        std::uint8_t(unit.product),
        std::uint8_t(unit.product >> 8),
        0x00,
        0x01,
        1,
        2,
        serial_index,
        1,
        9,
        2,
        32,
        0,
        1,
        1,
        0,
        0x80,
        50,
        9,
        4,
        0,
        0,
        2,
        0xff,
        0,
        0,
        0,
        7,
        5,
        0x02,
        2,
        64,
        0,
        0,
        7,
        5,
        0x81,
        2,
        64,
        0,
        0,
    };
    return hex(descriptors, sizeof descriptors);
}

// A high-speed hub: class 9, one interface with its interrupt IN endpoint.
std::string hub_descriptors()
{
    const std::uint8_t descriptors[] = {
        18,
        1,
        0x00,
        0x02,
        9,
        0,
        1,
        64,
        std::uint8_t(hub_vendor),
        std::uint8_t(hub_vendor >> 8),
        std::uint8_t(hub_product),
        std::uint8_t(hub_product >> 8),
        0x00,
        0x01,
        0,
        0,
        0,
        1,
        9,
        2,
        25,
        0,
        1,
        1,
        0,
        0xe0,
        0,
        9,
        4,
        0,
        0,
        1,
        9,
        0,
        0,
        0,
        7,
        5,
        0x81,
        3,
        4,
        0,
        12,
    };
    return hex(descriptors, sizeof descriptors);
}

// The sysfs path of each hub on the way to a unit, from the root hub down.
std::vector<std::string> hubs_above(const Unit& unit)
{
    std::vector<std::string> hubs{"/devices/usb" + std::to_string(unit.bus)};
    for (std::size_t depth = 1; depth < unit.ports.size(); ++depth) {
        const std::vector<int> ports(unit.ports.begin(), unit.ports.begin() + static_cast<std::ptrdiff_t>(depth));
        hubs.push_back(hubs.back() + "/" + location_name(unit.bus, ports));
    }
    return hubs;
}

// A unit without a location is the root device of a bus of its own, one that
// no located unit uses: the lowest such buses, the first unit the highest of
// them, as libusb lists the highest bus first. libusb lists by the sysfs paths
// whatever the order the units were added in.
void place_units(std::vector<Unit>& units)
{
    std::set<int> located_buses;
    int unlocated = 0;
    for (const Unit& unit : units) {
        if (unit.bus != 0)
            located_buses.insert(unit.bus);
        else
            ++unlocated;
    }
    std::vector<int> free_buses;
    for (int bus = 1; static_cast<int>(free_buses.size()) < unlocated; ++bus) {
        if (!located_buses.contains(bus))
            free_buses.insert(free_buses.begin(), bus);
    }
    auto next_free = free_buses.begin();
    for (Unit& unit : units) {
        if (unit.bus == 0) {
            unit.bus = *next_free++;
            unit.syspath = "/devices/usb" + std::to_string(unit.bus);
        } else {
            unit.syspath = hubs_above(unit).back() + "/" + location_name(unit.bus, unit.ports);
        }
    }
    for (const Unit& unit : units) {
        for (const Unit& other : units) {
            if (&other != &unit && (other.syspath == unit.syspath || other.syspath.rfind(unit.syspath + "/", 0) == 0))
                fail("unit " + std::to_string(other.number) + " at /sys" + other.syspath +
                     " cannot sit at or below unit " + std::to_string(unit.number) + " at /sys" + unit.syspath);
        }
    }
}

// A command that is not root must reach the nodes and sockets, and the preload
// makes its own sockets in the testbed for libusb's udev monitor.
int make_reachable(const char* path, const struct stat*, int type, FTW*)
{
    if (type != FTW_SL)
        g_chmod(path, type == FTW_D ? 0777 : 0666);
    return 0;
}

void take_away_nodes(const std::vector<Unit>& units, const std::string& root)
{
    for (const Unit& unit : units) {
        const std::string node = root + unit.devnode;
        // An open that fails other than with ENOENT leaves the unit in libusb's list.
        if (unit.open == Opening::no && (g_unlink(node.c_str()) != 0 || g_mkdir(node.c_str(), 0755) != 0))
            fail("cannot take away " + node);
        else if (unit.open == Opening::gone)
            g_unlink(node.c_str());
        else if (unit.open == Opening::denied)
            g_chmod(node.c_str(), 0600);
    }
}

// The unit on the bus at its next address, its node answered by a usbfs of its own.
void add_unit(Testbed& testbed, Unit& unit)
{
    {
        const std::lock_guard lock(records_mutex);
        unit.address = ++testbed.last_address[unit.bus];
        unit.gone = false;
    }
    if (unit.address > 127)
        fail("more than 127 devices on bus " + std::to_string(unit.bus));
    char devnode[32];
    std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/%03d/%03d", unit.bus, unit.address);
    unit.devnode = devnode;
    UMockdevIoctlBase* handler = emulate_usbfs(unit, testbed.root + ("/ioctl" + unit.devnode));
    testbed.handlers.push_back(handler);
    // The handler is in place before the unit turns up.
    if (!umockdev_testbed_attach_ioctl(testbed.testbed, unit.devnode.c_str(), handler, nullptr))
        fail("cannot attach to " + unit.devnode);
    const Device device{unit.syspath, unit.bus, unit.address};
    if (!umockdev_testbed_add_from_string(testbed.testbed, device_text(device, unit_descriptors(unit)).c_str(),
                                          nullptr))
        fail("cannot add unit " + std::to_string(unit.number));
}

// The folders from the testbed's root down to `path` under it, as make_reachable leaves them.
void reach_folders(const std::string& root, const std::string& path)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        g_chmod((root + path.substr(0, slash)).c_str(), 0777);
}

// A unit attached while the command runs: as at the start, then reachable as
// the others are, down to the socket its node's opens connect to, which the
// testbed made for it only now.
void attach_unit(Testbed& testbed, Unit& unit)
{
    add_unit(testbed, unit);
    const std::string node = testbed.root + unit.devnode;
    if (testbed.for_other_user) {
        nftw((testbed.root + "/sys" + unit.syspath).c_str(), make_reachable, 16, FTW_PHYS);
        reach_folders(testbed.root, unit.devnode);
        const std::string socket = "/ioctl" + unit.devnode;
        reach_folders(testbed.root, socket);
        g_chmod((testbed.root + socket).c_str(), 0666);
    }
    if (testbed.for_other_user || unit.open == Opening::denied)
        g_chmod(node.c_str(), unit.open == Opening::denied ? 0600 : 0666);
    const std::lock_guard lock(records_mutex);
    record_change(unit, "attached " + std::to_string(unit.address));
}

// The record says "detached" as the unit goes, which its transfers may already
// have made happen (detach=bulk:N); then only the testbed's part is left.
void detach_unit(Testbed& testbed, Unit& unit)
{
    {
        const std::lock_guard lock(records_mutex);
        if (!unit.detached) {
            unit.gone = true;
            record_change(unit, "detached");
        }
        unit.detached = false;
    }
    umockdev_testbed_remove_device(testbed.testbed, ("/sys" + unit.syspath).c_str());
    umockdev_testbed_detach_ioctl(testbed.testbed, unit.devnode.c_str(), nullptr);
}

void make_ready(Testbed& testbed, Unit& unit)
{
    g_chmod((testbed.root + unit.devnode).c_str(), 0666);
    const std::lock_guard lock(records_mutex);
    record_change(unit, "ready");
}

// The unit's next change, or nullptr once all have happened.
const Change* next_change(const Unit& unit)
{
    const std::lock_guard lock(records_mutex);
    return unit.changes_made < unit.changes.size() ? &unit.changes[unit.changes_made] : nullptr;
}

void make_next_change(Testbed& testbed, Unit& unit)
{
    Change::Kind kind{};
    {
        const std::lock_guard lock(records_mutex);
        kind = unit.changes[unit.changes_made++].kind;
    }
    switch (kind) {
    case Change::attach:
        attach_unit(testbed, unit);
        break;
    case Change::detach:
        detach_unit(testbed, unit);
        break;
    case Change::ready:
        make_ready(testbed, unit);
        break;
    }
}

bool is_due(const Unit& unit, const Change& change, double now)
{
    switch (change.when) {
    case Change::at_time:
        return change.at <= now;
    case Change::after_bulk: {
        const std::lock_guard lock(records_mutex);
        return unit.writes >= change.bulk;
    }
    case Change::on_signal:
        break;
    }
    return false;
}

volatile sig_atomic_t usr1_count = 0;

void on_usr1(int)
{
    usr1_count = usr1_count + 1;
}

volatile sig_atomic_t child_pid = 0;

void pass_on(int signal)
{
    if (child_pid > 0)
        kill(child_pid, signal);
}

void set_held_signals(int how)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : held_signals)
        sigaddset(&set, signal);
    // SIGUSR1 makes a unit's change happen: the main thread's to take too.
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(how, &set, nullptr);
}

// Until the child is reaped its pid cannot be reused, so a signal passed on
// reaches no other process.
int wait_for(pid_t child, Testbed& testbed, std::vector<Unit>& units)
{
    child_pid = child;
    for (const int signal : held_signals) {
        struct sigaction action { };
        sigaction(signal, nullptr, &action);
        if (action.sa_handler == SIG_IGN)
            continue;
        action.sa_handler = pass_on;
        action.sa_flags = 0;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
    struct sigaction usr1 { };
    usr1.sa_handler = on_usr1;
    sigaction(SIGUSR1, &usr1, nullptr);
    set_held_signals(SIG_UNBLOCK);
    // The changes come due while the command runs: the wait for its end is cut
    // short by the next timed one, a SIGUSR1, or a unit's transfers. SIGUSR1 is
    // taken only inside the wait, so that none lands between the look at the
    // count and the wait.
    sigset_t usr1_set;
    sigemptyset(&usr1_set);
    sigaddset(&usr1_set, SIGUSR1);
    sigset_t waiting_mask;
    pthread_sigmask(SIG_BLOCK, &usr1_set, &waiting_mask);
    sigdelset(&waiting_mask, SIGUSR1);
    const int changes_due = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wake_for_changes(changes_due);
    const auto started = std::chrono::steady_clock::now();
    const int child_end = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    int signals_taken = 0;
    for (;;) {
        siginfo_t info{};
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == child)
            break;
        std::uint64_t wakes = 0;
        if (changes_due >= 0)
            (void)!read(changes_due, &wakes, sizeof wakes);
        while (signals_taken < usr1_count) {
            ++signals_taken;
            const auto waiting = std::find_if(units.begin(), units.end(), [](const Unit& unit) {
                const Change* next = next_change(unit);
                return next && next->when == Change::on_signal;
            });
            if (waiting != units.end())
                make_next_change(testbed, *waiting);
        }
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        double next_time = -1;
        for (Unit& unit : units) {
            const Change* next = nullptr;
            while ((next = next_change(unit)) && is_due(unit, *next, now))
                make_next_change(testbed, unit);
            if (next && next->when == Change::at_time && (next_time < 0 || next->at < next_time))
                next_time = next->at;
        }
        const int wait_ms = next_time < 0 ? -1 : static_cast<int>((next_time - now) * 1000) + 1;
        std::array<pollfd, 2> ends{pollfd{child_end, POLLIN, 0}, pollfd{changes_due, POLLIN, 0}};
        // Without a pidfd, a look every 50 ms.
        timespec wait{wait_ms / 1000, (wait_ms % 1000) * 1'000'000L};
        if (child_end < 0)
            wait = {0, 50'000'000L};
        ppoll(ends.data(), ends.size(), wait_ms < 0 && child_end >= 0 ? nullptr : &wait, &waiting_mask);
    }
    wake_for_changes(-1);
    if (changes_due >= 0)
        close(changes_due);
    if (child_end >= 0)
        close(child_end);
    // From here on a signal waits for the record and the account, and then for nothing.
    set_held_signals(SIG_BLOCK);
    child_pid = 0;
    set_command_pid(0);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    // What the command started and left running (a station's children, once
    // the station has died) still talks to the units: their transfers belong
    // in the record, so they are waited for too.
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

}  // namespace

void hold_signals()
{
    set_held_signals(SIG_BLOCK);
}

Testbed build_testbed(std::vector<Unit>& units, bool for_other_user)
{
    place_units(units);
    // The ioctl sockets live under the testbed; their paths must stay short.
    // The command still gets the TMPDIR it was given.
    Testbed testbed;
    const char* tmpdir = g_getenv("TMPDIR");
    if (tmpdir && std::strlen(tmpdir) > 40) {
        testbed.command_tmpdir = tmpdir;
        g_setenv("TMPDIR", "/tmp", TRUE);
    }
    testbed.testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(testbed.testbed);
    std::set<std::string> hubs;
    std::map<int, int>& last_address = testbed.last_address;
    for (Unit& unit : units) {
        if (!unit.ports.empty()) {
            for (const std::string& path : hubs_above(unit)) {
                if (!hubs.insert(path).second)
                    continue;
                const Device hub{path, unit.bus, ++last_address[unit.bus]};
                if (!umockdev_testbed_add_from_string(testbed.testbed, device_text(hub, hub_descriptors()).c_str(),
                                                      nullptr))
                    fail("cannot add the hub at /sys" + path);
            }
        }
    }
    testbed.root = root;
    testbed.for_other_user = for_other_user;
    g_free(root);
    for (Unit& unit : units) {
        if (attached_at_start(unit))
            add_unit(testbed, unit);
    }
    // The bind fix lies beside the program. Another user may not reach that
    // folder, and ld.so would only warn and go on without it: that user's
    // command preloads a copy inside the testbed, which goes with it.
    gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    gchar* folder = self ? g_path_get_dirname(self) : g_strdup(".");
    gchar* bind_retry = g_build_filename(folder, bind_retry_name, nullptr);
    if (g_file_test(bind_retry, G_FILE_TEST_EXISTS)) {
        testbed.bind_retry = bind_retry;
        if (for_other_user) {
            testbed.bind_retry = testbed.root + "/" + bind_retry_name;
            gchar* library = nullptr;
            gsize size = 0;
            if (!g_file_get_contents(bind_retry, &library, &size, nullptr) ||
                !g_file_set_contents(testbed.bind_retry.c_str(), library, static_cast<gssize>(size), nullptr))
                fail(std::string("cannot copy ") + bind_retry + " into the testbed");
            g_free(library);
        }
    }
    g_free(self);
    g_free(folder);
    g_free(bind_retry);
    if (for_other_user)
        nftw(testbed.root.c_str(), make_reachable, 16, FTW_PHYS);
    take_away_nodes(units, testbed.root);
    return testbed;
}

void free_testbed(Testbed& testbed)
{
    g_object_unref(testbed.testbed);
    for (UMockdevIoctlBase* handler : testbed.handlers)
        g_object_unref(handler);
}

int run_child(char** command, const char* user, Testbed& testbed, std::vector<Unit>& units)
{
    gchar** environment = g_get_environ();
    const gchar* preload = g_environ_getenv(environment, "LD_PRELOAD");
    // The bind fix goes in front of umockdev's preload, whose binds it makes again.
    const std::string& bind_retry = testbed.bind_retry;
    const bool have_bind_retry = !bind_retry.empty();
    gchar* preloads = g_strconcat(have_bind_retry ? bind_retry.c_str() : "", have_bind_retry ? " " : "",
                                  "libumockdev-preload.so.0", preload ? " " : "", preload ? preload : "", nullptr);
    environment = g_environ_setenv(environment, "LD_PRELOAD", preloads, TRUE);
    if (!testbed.command_tmpdir.empty())
        environment = g_environ_setenv(environment, "TMPDIR", testbed.command_tmpdir.c_str(), TRUE);
    // A sanitizer-built command wants its runtime first; the preload comes first here.
    const gchar* asan = g_environ_getenv(environment, "ASAN_OPTIONS");
    gchar* asan_options = g_strconcat(asan ? asan : "", asan && *asan ? ":" : "", "verify_asan_link_order=0", nullptr);
    environment = g_environ_setenv(environment, "ASAN_OPTIONS", asan_options, TRUE);
    const passwd* account = user ? getpwnam(user) : nullptr;
    if (user && !account)
        fail(std::string("no such user: ") + user);
    std::fflush(nullptr);
    // Made before the fork: the child of a threaded process writes, and allocates nothing.
    const std::string cannot_start = std::string("virtual-usb: cannot start ") + command[0] + ": ";
    const std::string as_user = user ? std::string(" as user ") + user : "";
    const std::string cannot_become = std::string("virtual-usb: cannot run as user ") + (user ? user : "") + ": ";
    // Whatever the command leaves behind becomes ours to wait for.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t child = fork();
    if (child == 0) {
        // The command takes SIGINT and SIGTERM as it would without us, and
        // SIGPIPE too, which the testbed ignores for its sockets.
        set_held_signals(SIG_UNBLOCK);
        signal(SIGPIPE, SIG_DFL);
        if (account && (setgroups(0, nullptr) != 0 || setgid(account->pw_gid) != 0 || setuid(account->pw_uid) != 0))
            say_why_not_and_exit(cannot_become, strerrordesc_np(errno), "", 126);
        execvpe(command[0], command, environment);
        // As env(1) does: 127 when there is no such command, 126 when it cannot be run.
        const int error = errno;
        if (error == ENOENT)
            say_why_not_and_exit(cannot_start, "not found", "", 127);
        struct stat file { };
        const bool has_path = std::strchr(command[0], '/') != nullptr;
        if (error == EACCES && has_path && stat(command[0], &file) != 0 && errno == EACCES)
            say_why_not_and_exit(cannot_start, "not reachable", as_user.c_str(), 126);
        if (error == EACCES)
            say_why_not_and_exit(cannot_start, "not executable", as_user.c_str(), 126);
        say_why_not_and_exit(cannot_start, strerrordesc_np(error), as_user.c_str(), 126);
    }
    g_free(preloads);
    g_free(asan_options);
    g_strfreev(environment);
    if (child < 0)
        fail("cannot start the command");
    set_command_pid(child);
    return wait_for(child, testbed, units);
}
