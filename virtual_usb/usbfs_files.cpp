#include "virtual_usb/usbfs_files.h"

#include "virtual_usb/record.h"
#include "virtual_usb/usbfs.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace virtual_usb {

namespace {

// Every file whose socket the testbed still holds, open or closed, in the order
// they came. Never freed: the worker thread may end a file after main has returned.
std::vector<File*>& files = *new std::vector<File*>;

// The socket knows of a close at once.
bool hung_up(const File& file)
{
    struct stat status { };
    if (fstat(file.fd, &status) != 0 || status.st_ino != file.inode)
        return true;
    pollfd poll_fd{file.fd, POLLRDHUP, 0};
    return poll(&poll_fd, 1, 0) == 1 && (poll_fd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// A connected socket on the node's path.
bool is_node_socket(int fd, const std::string& socket_path, struct stat& status)
{
    int listening = 1;
    socklen_t length = sizeof listening;
    sockaddr_un address{};
    socklen_t address_length = sizeof address;
    return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) &&
           getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && !listening &&
           getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) == 0 &&
           address.sun_family == AF_UNIX && socket_path == address.sun_path;
}

void take_socket(File& file, int fd, ino_t inode)
{
    file.fd = fd;
    file.inode = inode;
    ucred peer{};
    socklen_t peer_length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) == 0)
        file.pid = peer.pid;
}

// The socket just accepted for this node: on the node's path, and not one of a
// file already known.
void find_socket(const std::string& socket_path, File& file)
{
    GDir* fds = g_dir_open("/proc/self/fd", 0, nullptr);
    if (!fds)
        return;
    while (const char* name = g_dir_read_name(fds)) {
        const int fd = std::atoi(name);
        struct stat status { };
        if (!is_node_socket(fd, socket_path, status))
            continue;
        if (std::none_of(files.begin(), files.end(),
                         [&](const File* known) { return known->inode == status.st_ino; })) {
            take_socket(file, fd, status.st_ino);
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

}  // namespace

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

void settle_closes()
{
    for (File* file : files) {
        if (is_open(*file) && file->fd >= 0 && hung_up(*file))
            close_file(*file);
    }
}

const File* holder(const File& file, unsigned interface)
{
    for (const File* other : files) {
        if (other != &file && other->unit == file.unit && is_open(*other) && other->claimed.count(interface))
            return other;
    }
    return nullptr;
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

void close_files_left_open()
{
    const std::lock_guard lock(records_mutex);
    for (File* file : files) {
        if (is_open(*file))
            close_file(*file);
    }
}

}  // namespace virtual_usb
