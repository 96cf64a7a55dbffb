#include "virtual_usb/usbfs.h"

#include "virtual_usb/record.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr unsigned serial_index = 3;
// The unit's one interface, which holds its bulk endpoints.
constexpr unsigned bulk_interface = 0;

// One open file of a unit's node. usbfs keeps the URBs and the claimed
// interfaces per file; the testbed gives each file a socket of its own, by
// which its close is seen. The preload connects that socket before the real
// open, and keeps it when the open fails: only a file that makes a call counts
// as opened.
struct File {
    Unit* unit = nullptr;
    bool opened = false;
    bool closed = false;
    int fd = -1;  // the testbed's end of the socket, -1 when it was not found
    ino_t inode = 0;
    pid_t pid = 0;  // the process that opened it, 0 when not known
    std::set<unsigned> claimed;
    std::deque<UMockdevIoctlData*> done;
    struct Held {
        UMockdevIoctlData* urb;
        int moved;
    };
    std::vector<Held> held;
};

// Set by the main thread around the command's run, read by the worker thread.
std::atomic<pid_t> command_pid{0};

// Every file whose socket the testbed still holds, open or closed, in the order
// they came. Never freed: the worker thread may end a file after main has returned.
std::vector<File*>& files = *new std::vector<File*>;

struct Node {
    Unit* unit;
    std::string socket_path;
};

bool is_open(const File& file)
{
    return file.opened && !file.closed;
}

void close_file(File& file)
{
    file.closed = true;
    file.claimed.clear();
    record_close(*file.unit);
}

// The testbed learns of a close only some turns of its loop later, after the
// command may have opened the next node; the socket knows at once.
bool hung_up(const File& file)
{
    struct stat status { };
    if (fstat(file.fd, &status) != 0 || status.st_ino != file.inode)
        return true;
    pollfd poll_fd{file.fd, POLLRDHUP, 0};
    return poll(&poll_fd, 1, 0) == 1 && (poll_fd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

void settle_closes()
{
    for (File* file : files) {
        if (is_open(*file) && file->fd >= 0 && hung_up(*file))
            close_file(*file);
    }
}

// The socket just accepted for this node: connected, on the node's path, and
// not one of a file already known.
void find_socket(const std::string& socket_path, File& file)
{
    GDir* fds = g_dir_open("/proc/self/fd", 0, nullptr);
    if (!fds)
        return;
    while (const char* name = g_dir_read_name(fds)) {
        const int fd = std::atoi(name);
        struct stat status { };
        int listening = 1;
        socklen_t length = sizeof listening;
        sockaddr_un address{};
        socklen_t address_length = sizeof address;
        if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode) ||
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) != 0 ||
            address.sun_family != AF_UNIX || socket_path != address.sun_path)
            continue;
        if (std::none_of(files.begin(), files.end(),
                         [&](const File* known) { return known->inode == status.st_ino; })) {
            file.fd = fd;
            file.inode = status.st_ino;
            ucred peer{};
            socklen_t peer_length = sizeof peer;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) == 0)
                file.pid = peer.pid;
            break;
        }
    }
    g_dir_close(fds);
}

// The client's data goes when the testbed is done with the file.
void end_file(gpointer data)
{
    auto* file = static_cast<File*>(data);
    {
        const std::lock_guard lock(records_mutex);
        if (is_open(*file))
            close_file(*file);
        files.erase(std::find(files.begin(), files.end(), file));
    }
    for (UMockdevIoctlData* urb : file->done)
        g_object_unref(urb);
    for (const File::Held& held : file->held)
        g_object_unref(held.urb);
    delete file;
}

// The socket is found as it is accepted, while it is the only one unknown.
void on_connect(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    const Node& node = *static_cast<Node*>(data);
    const std::lock_guard lock(records_mutex);
    auto* file = new File;
    file->unit = node.unit;
    find_socket(node.socket_path, *file);
    files.push_back(file);
    g_object_set_data_full(G_OBJECT(client), "file", file, end_file);
}

void set_result(UMockdevIoctlData* urb_data, int status, int moved)
{
    usbdevfs_urb result{};
    result.status = status;
    result.actual_length = moved;
    umockdev_ioctl_data_update(urb_data, offsetof(usbdevfs_urb, status), reinterpret_cast<guint8*>(&result.status),
                               sizeof result.status);
    umockdev_ioctl_data_update(urb_data, offsetof(usbdevfs_urb, actual_length),
                               reinterpret_cast<guint8*>(&result.actual_length), sizeof result.actual_length);
}

// Answers the standard string requests: language IDs, and the serial as UTF-16,
// one code unit per byte of the serial.
void answer_control(Unit& unit, usbdevfs_urb& urb, std::uint8_t* buffer, int& status, int& moved)
{
    const unsigned request = static_cast<unsigned>(buffer[0] << 8 | buffer[1]);
    const unsigned value = static_cast<unsigned>(buffer[2] | buffer[3] << 8);
    const unsigned wanted = static_cast<unsigned>(buffer[6] | buffer[7] << 8);
    std::vector<std::uint8_t> reply;
    if (request == 0x8006 && value == 0x0300) {
        reply = {4, 3, 0x09, 0x04};
    } else if (request == 0x8006 && value == (0x0300 | serial_index) && !unit.string_stalls) {
        reply = {std::uint8_t(2 + 2 * unit.serial.size()), 3};
        for (const char c : unit.serial)
            reply.insert(reply.end(), {std::uint8_t(c), 0});
    }
    if (request == 0x8006 && (value >> 8) == 3)
        record_string(unit, value & 0xff, !reply.empty());
    if (reply.empty()) {
        status = -EPIPE;
        moved = 0;
        return;
    }
    moved = static_cast<int>(std::min({reply.size(), std::size_t{wanted}, std::size_t(urb.buffer_length - 8)}));
    std::memcpy(buffer + 8, reply.data(), static_cast<std::size_t>(moved));
    status = 0;
}

// The open file of this unit, other than `file`, that holds the interface.
const File* holder(const File& file, unsigned interface)
{
    for (const File* other : files) {
        if (other != &file && other->unit == file.unit && is_open(*other) && other->claimed.count(interface))
            return other;
    }
    return nullptr;
}

// Goes to the process's main thread: a signal to the whole process could be
// taken by one of libusb's threads while the main thread has every signal
// blocked for the ioctl, and the run could take its next step before seeing it.
void send_signal(const File& file, int signal)
{
    const bool sent = file.pid > 0 && tgkill(file.pid, file.pid, signal) == 0;
    record_signal(*file.unit, signal, sent, false);
}

// The command and every process below it, found by their parents in /proc.
std::vector<pid_t> command_tree()
{
    std::vector<pid_t> tree;
    if (command_pid == 0)
        return tree;
    std::multimap<pid_t, pid_t> children;
    GDir* processes = g_dir_open("/proc", 0, nullptr);
    if (!processes)
        return tree;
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
    tree.push_back(command_pid);
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto [first, last] = children.equal_range(tree[i]);
        for (auto child = first; child != last; ++child)
            tree.push_back(child->second);
    }
    return tree;
}

void send_signal_to_all(Unit& unit, int signal)
{
    int sent = 0;
    for (const pid_t pid : command_tree())
        sent += tgkill(pid, pid, signal) == 0;
    record_signal(unit, signal, sent > 0, true);
}

const FaultRule* fault_at(const Unit& unit, unsigned index)
{
    for (const FaultRule& rule : unit.faults) {
        if (rule.index == index || (rule.onwards && index > rule.index))
            return &rule;
    }
    return nullptr;
}

int changes_due = -1;  // the testbed thread's eventfd

// A unit's next change that waits for its transfers comes due with the one
// that completes the count. A detach is made here as far as the unit's answers
// go, so that no transfer after the count is taken however soon it comes; the
// testbed's thread then takes the unit out of the testbed.
void take_bulk_change(Unit& unit)
{
    if (unit.changes_made >= unit.changes.size())
        return;
    const Change& next = unit.changes[unit.changes_made];
    if (next.when != Change::after_bulk || unit.writes < next.bulk)
        return;
    if (next.kind == Change::detach && !unit.detached) {
        unit.detached = true;
        unit.gone = true;
        record_change(unit, "detached");
    }
    const std::uint64_t one = 1;
    if (changes_due >= 0)
        (void)!write(changes_due, &one, sizeof one);
}

// Returns false when the submit itself fails, with errno in `error`.
bool answer_bulk(Unit& unit, const usbdevfs_urb& urb, const std::uint8_t* buffer, File& file,
                 UMockdevIoctlData* urb_data, int& error)
{
    const FaultRule* rule = fault_at(unit, unit.writes++);
    if (rule && rule->kind == Fault::gone)
        unit.gone = true;
    int status = 0;
    Transfer transfer;
    transfer.endpoint = urb.endpoint;
    transfer.length = urb.buffer_length;
    transfer.moved = urb.buffer_length;
    transfer.bytes.assign(buffer, buffer + urb.buffer_length);
    error = 0;
    // The unit's endpoints are all interface 0's; usbfs claims it for a file
    // that sends without having claimed it, unless another file holds it.
    if (!unit.claim_ok || holder(file, bulk_interface)) {
        error = EBUSY;
        transfer.outcome = "busy";
    } else if (unit.gone) {
        error = ENODEV;
        transfer.outcome = "gone";
    } else if (rule && rule->kind == Fault::short_count) {
        transfer.moved = std::min(rule->moved, urb.buffer_length);
        transfer.outcome = "short";
    } else if (rule && rule->kind == Fault::zero) {
        transfer.moved = 0;
        transfer.outcome = "zero";
    } else if (rule && rule->kind == Fault::stall) {
        status = -EPIPE;
        transfer.moved = 0;
        transfer.outcome = "stall";
    } else if (rule && rule->kind == Fault::hang) {
        transfer.moved = std::min(rule->moved, urb.buffer_length);
        transfer.outcome = "hang";
    }
    if (error != 0)
        transfer.moved = 0;
    if (error == 0)
        file.claimed.insert(bulk_interface);
    const int moved = transfer.moved;
    record_transfer(unit, std::move(transfer));
    take_bulk_change(unit);
    if (rule && rule->kind == Fault::signal)
        send_signal(file, rule->signal);
    else if (rule && rule->kind == Fault::signal_all)
        send_signal_to_all(unit, rule->signal);
    if (error != 0)
        return false;
    g_object_ref(urb_data);
    if (rule && rule->kind == Fault::hang) {
        file.held.push_back({urb_data, moved});
    } else {
        set_result(urb_data, status, moved);
        file.done.push_back(urb_data);
    }
    return true;
}

// Completing each URB at once keeps the handler simple: the reap that follows
// finds it done. Only a hanging transfer waits, for libusb to discard it.
void submit(Unit& unit, UMockdevIoctlClient* client, UMockdevIoctlData* arg, File& file)
{
    UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    auto& urb = *reinterpret_cast<usbdevfs_urb*>(urb_data->data);
    UMockdevIoctlData* buffer = urb.buffer_length > 0
                                    ? umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                                                  static_cast<gsize>(urb.buffer_length), nullptr)
                                    : nullptr;
    if (!buffer) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL && urb.buffer_length >= 8) {
        int status = 0;
        int moved = 0;
        answer_control(unit, urb, buffer->data, status, moved);
        urb.status = status;
        urb.actual_length = moved;
        file.done.push_back(static_cast<UMockdevIoctlData*>(g_object_ref(urb_data)));
        umockdev_ioctl_client_complete(client, 0, 0);
    } else if ((urb.type == USBDEVFS_URB_TYPE_BULK || urb.type == USBDEVFS_URB_TYPE_INTERRUPT) &&
               !(urb.endpoint & 0x80)) {
        int error = 0;
        if (answer_bulk(unit, urb, buffer->data, file, urb_data, error))
            umockdev_ioctl_client_complete(client, 0, 0);
        else
            umockdev_ioctl_client_complete(client, -1, error);
    } else {
        // Nothing is ever read from the device's bulk IN endpoint.
        record_refused_urb(unit, urb.type, urb.endpoint);
        umockdev_ioctl_client_complete(client, -1, EINVAL);
    }
}

void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, File& file)
{
    if (file.done.empty()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return;
    }
    UMockdevIoctlData* urb_data = file.done.front();
    file.done.pop_front();
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    umockdev_ioctl_data_set_ptr(slot, 0, urb_data);
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(urb_data);
}

// libusb discards a URB when its timeout runs out, then reaps it as cancelled.
void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg, File& file)
{
    const gulong address = *reinterpret_cast<gulong*>(arg->data);
    for (auto held = file.held.begin(); held != file.held.end(); ++held) {
        if (held->urb->client_addr == address) {
            set_result(held->urb, -ENOENT, held->moved);
            file.done.push_back(held->urb);
            file.held.erase(held);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    Unit& unit = *static_cast<Node*>(data)->unit;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const std::lock_guard lock(records_mutex);
    auto* file = static_cast<File*>(g_object_get_data(G_OBJECT(client), "file"));
    if (!file) {
        umockdev_ioctl_client_complete(client, -1, EBADF);
        return TRUE;
    }
    if (!file->opened) {
        settle_closes();
        file->opened = true;
        record_open(unit);
        if (unit.open_signal != 0 && unit.opens == 1)
            send_signal(*file, unit.open_signal);
    }
    switch (umockdev_ioctl_client_get_request(client)) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
        *reinterpret_cast<guint32*>(caps->data) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                                  USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        umockdev_ioctl_client_complete(client, 0, 0);
        break;
    }
    case USBDEVFS_CLAIMINTERFACE: {
        const unsigned interface =
            *reinterpret_cast<unsigned*>(umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr)->data);
        // A holder that has gone must not keep the interface from the next one.
        settle_closes();
        const bool ok = unit.claim_ok && !holder(*file, interface);
        if (ok)
            file->claimed.insert(interface);
        record_claim(unit, interface, ok);
        umockdev_ioctl_client_complete(client, ok ? 0 : -1, ok ? 0 : EBUSY);
        break;
    }
    case USBDEVFS_RELEASEINTERFACE: {
        const unsigned interface =
            *reinterpret_cast<unsigned*>(umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr)->data);
        const bool held = file->claimed.erase(interface) > 0;
        record_release(unit, interface, held);
        umockdev_ioctl_client_complete(client, held ? 0 : -1, held ? 0 : EINVAL);
        break;
    }
    case USBDEVFS_SUBMITURB:
        submit(unit, client, arg, *file);
        break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        reap(client, arg, *file);
        break;
    case USBDEVFS_DISCARDURB:
        discard(client, arg, *file);
        break;
    default:
        record_refused_ioctl(unit, umockdev_ioctl_client_get_request(client));
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
    }
    return TRUE;
}

void free_node(gpointer data, GClosure*)
{
    delete static_cast<Node*>(data);
}

}  // namespace

UMockdevIoctlBase* emulate_usbfs(Unit& unit, const std::string& socket_path)
{
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    auto* node = new Node{&unit, socket_path};
    g_signal_connect_data(handler, "client-connected", G_CALLBACK(on_connect), node, nullptr, GConnectFlags{});
    g_signal_connect_data(handler, "handle-ioctl", G_CALLBACK(on_ioctl), node, free_node, GConnectFlags{});
    return handler;
}

void wake_for_changes(int eventfd)
{
    const std::lock_guard lock(records_mutex);
    changes_due = eventfd;
}

void set_command_pid(pid_t pid)
{
    command_pid = pid;
}

void close_files_left_open()
{
    const std::lock_guard lock(records_mutex);
    for (File* file : files) {
        if (is_open(*file))
            close_file(*file);
    }
}
