/*
 * Answers the usbfs ioctls on an emulated unit's node through two umockdev signals that share one
 * Node. A connection creates the File kept on its client; a later ioctl looks that File up under
 * records_mutex and is dispatched by its request code. Capabilities, claims and releases are
 * answered here, URB calls go on to submit, reap and discard, and other requests fail with ENOTTY.
 * Whichever function answers a request also completes it, exactly once.
 */
#include "virtual_usb/usbfs.h"

#include "virtual_usb/record.h"
#include "virtual_usb/usbfs_files.h"
#include "virtual_usb/usbfs_signals.h"
#include "virtual_usb/usbfs_urbs.h"

#include <glib.h>

#include <cerrno>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

namespace virtual_usb {

namespace {

// A file's first call makes it opened.
void note_open(File& file, Unit& unit)
{
    // Closes not yet noticed are recorded ahead of this open. This file is not marked opened yet,
    // so the sweep passes over it.
    settle_closes();
    file.opened = true;
    record_open(unit);
    if (unit.open_signal != 0 && unit.opens == 1)
        send_signal(file, unit.open_signal);
}

void get_capabilities(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    // The argument is a pointer into the client's memory: resolving it gives a local copy, which
    // is written back when the ioctl completes.
    UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
    *reinterpret_cast<guint32*>(caps->data) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                              USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
    umockdev_ioctl_client_complete(client, 0, 0);
}

unsigned interface_of(UMockdevIoctlData* arg)
{
    return *reinterpret_cast<unsigned*>(umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr)->data);
}

void claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg, File& file, Unit& unit)
{
    const unsigned interface = interface_of(arg);
    // A holder that has gone must not keep the interface from the next one.
    settle_closes();
    // holder() skips the asking file, so a file may claim the same interface twice; the set keeps
    // it once.
    const bool ok = unit.claim_ok && !holder(file, interface);
    if (ok)
        file.claimed.insert(interface);
    record_claim(unit, interface, ok);
    umockdev_ioctl_client_complete(client, ok ? 0 : -1, ok ? 0 : EBUSY);
}

void release(UMockdevIoctlClient* client, UMockdevIoctlData* arg, File& file, Unit& unit)
{
    const unsigned interface = interface_of(arg);
    // erase returns 0 for an interface this file has not claimed, so a second release of the same
    // one fails with EINVAL.
    const bool held = file.claimed.erase(interface) > 0;
    record_release(unit, interface, held);
    umockdev_ioctl_client_complete(client, held ? 0 : -1, held ? 0 : EINVAL);
}

// Each call as usbfs answers it, for the file the call came on.
void answer(UMockdevIoctlClient* client, UMockdevIoctlData* arg, File& file, Unit& unit)
{
    switch (umockdev_ioctl_client_get_request(client)) {
    case USBDEVFS_GET_CAPABILITIES:
        get_capabilities(client, arg);
        break;
    case USBDEVFS_CLAIMINTERFACE:
        claim(client, arg, file, unit);
        break;
    case USBDEVFS_RELEASEINTERFACE:
        release(client, arg, file, unit);
        break;
    case USBDEVFS_SUBMITURB:
        submit(unit, client, arg, file);
        break;
    // Neither form waits, as that would block with records_mutex held: with no finished URB both
    // get EAGAIN.
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        reap(client, arg, file);
        break;
    case USBDEVFS_DISCARDURB:
        discard(client, arg, file);
        break;
    default:
        record_refused_ioctl(unit, umockdev_ioctl_client_get_request(client));
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
    }
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    Unit& unit = *static_cast<Node*>(data)->unit;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // Held until the request is answered, since the file and signal helpers called below expect
    // it.
    const std::lock_guard lock(records_mutex);
    auto* file = static_cast<File*>(g_object_get_data(G_OBJECT(client), "file"));
    if (!file) {
        umockdev_ioctl_client_complete(client, -1, EBADF);
        return TRUE;
    }
    if (!file->opened)
        note_open(*file, unit);
    answer(client, arg, *file, unit);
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
    // Only this connection gets free_node: with it on both, the shared node would be deleted
    // twice.
    g_signal_connect_data(handler, "handle-ioctl", G_CALLBACK(on_ioctl), node, free_node, GConnectFlags{});
    return handler;
}

}  // namespace virtual_usb
