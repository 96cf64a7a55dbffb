#include "virtual_usb/testbed.h"

#include "virtual_usb/descriptors.h"
#include "virtual_usb/record.h"
#include "virtual_usb/topology.h"
#include "virtual_usb/usbfs.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/stat.h>

namespace virtual_usb {

namespace {

constexpr const char* bind_retry_name = "libvirtual_usb_bind_retry.so";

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

// The ioctl sockets live under the testbed; their paths must stay short. The
// command still gets the TMPDIR it was given.
void shorten_tmpdir(Testbed& testbed)
{
    const char* tmpdir = g_getenv("TMPDIR");
    if (tmpdir && std::strlen(tmpdir) > 40) {
        testbed.command_tmpdir = tmpdir;
        g_setenv("TMPDIR", "/tmp", TRUE);
    }
}

// A copy of the library `from` at `to`; ends the run when it cannot be made.
void copy_library(const gchar* from, const std::string& to)
{
    gchar* library = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(from, &library, &size, nullptr) ||
        !g_file_set_contents(to.c_str(), library, static_cast<gssize>(size), nullptr))
        fail(std::string("cannot copy ") + from + " into the testbed");
    g_free(library);
}

// The bind fix lies beside the program. Another user may not reach that
// folder, and ld.so would only warn and go on without it: that user's command
// preloads a copy inside the testbed, which goes with it.
void find_bind_retry(Testbed& testbed)
{
    gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    gchar* folder = self ? g_path_get_dirname(self) : g_strdup(".");
    gchar* bind_retry = g_build_filename(folder, bind_retry_name, nullptr);
    if (g_file_test(bind_retry, G_FILE_TEST_EXISTS)) {
        testbed.bind_retry = bind_retry;
        if (testbed.for_other_user) {
            testbed.bind_retry = testbed.root + "/" + bind_retry_name;
            copy_library(bind_retry, testbed.bind_retry);
        }
    }
    g_free(self);
    g_free(folder);
    g_free(bind_retry);
}

}  // namespace

Testbed build_testbed(std::vector<Unit>& units, bool for_other_user)
{
    place_units(units);
    Testbed testbed;
    shorten_tmpdir(testbed);
    testbed.testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(testbed.testbed);
    add_hubs(testbed.testbed, units, testbed.last_address);
    testbed.root = root;
    testbed.for_other_user = for_other_user;
    g_free(root);
    for (Unit& unit : units) {
        if (attached_at_start(unit))
            add_unit(testbed, unit);
    }
    find_bind_retry(testbed);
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

// As at the start, then reachable as the others are, down to the socket its
// node's opens connect to, which the testbed made for it only now.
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

}  // namespace virtual_usb
