#include "virtual_usb/usbfs_urbs.h"

#include "virtual_usb/descriptors.h"
#include "virtual_usb/record.h"
#include "virtual_usb/usbfs.h"
#include "virtual_usb/usbfs_signals.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/usbdevice_fs.h>
#include <unistd.h>

namespace virtual_usb {

namespace {

// The unit's one interface, which holds its bulk endpoints.
constexpr unsigned bulk_interface = 0;

int changes_due = -1;  // the testbed thread's eventfd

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

// Answers the standard string requests; every other control request stalls.
void answer_control(Unit& unit, usbdevfs_urb& urb, std::uint8_t* buffer)
{
    const unsigned request = static_cast<unsigned>(buffer[0] << 8 | buffer[1]);
    const unsigned value = static_cast<unsigned>(buffer[2] | buffer[3] << 8);
    const unsigned wanted = static_cast<unsigned>(buffer[6] | buffer[7] << 8);
    std::vector<std::uint8_t> reply;
    if (request == 0x8006 && (value >> 8) == 3) {
        reply = string_descriptor(unit, value & 0xff);
        record_string(unit, value & 0xff, !reply.empty());
    }
    if (reply.empty()) {
        urb.status = -EPIPE;
        urb.actual_length = 0;
        return;
    }
    const int moved =
        static_cast<int>(std::min({reply.size(), std::size_t{wanted}, std::size_t(urb.buffer_length - 8)}));
    std::memcpy(buffer + 8, reply.data(), static_cast<std::size_t>(moved));
    urb.status = 0;
    urb.actual_length = moved;
}

const FaultRule* fault_at(const Unit& unit, unsigned index)
{
    for (const FaultRule& rule : unit.faults) {
        if (rule.index == index || (rule.onwards && index > rule.index))
            return &rule;
    }
    return nullptr;
}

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

// What a fault does to a transfer the unit takes; the URB's status in `status`.
void apply_fault(const FaultRule& rule, Transfer& transfer, int& status)
{
    switch (rule.kind) {
    case Fault::short_count:
        transfer.moved = std::min(rule.moved, transfer.length);
        transfer.outcome = "short";
        break;
    case Fault::zero:
        transfer.moved = 0;
        transfer.outcome = "zero";
        break;
    case Fault::stall:
        status = -EPIPE;
        transfer.moved = 0;
        transfer.outcome = "stall";
        break;
    case Fault::hang:
        transfer.moved = std::min(rule.moved, transfer.length);
        transfer.outcome = "hang";
        break;
    case Fault::none:
    case Fault::gone:
    case Fault::signal:
    case Fault::signal_all:
        break;
    }
}

// The transfer as the unit takes it, the URB's status in `status`, and errno in
// `error` when the submit itself fails. The unit's endpoints are all interface
// 0's; usbfs claims it for a file that sends without having claimed it, unless
// another file holds it.
Transfer take_transfer(const Unit& unit, const usbdevfs_urb& urb, const std::uint8_t* buffer, const File& file,
                       const FaultRule* rule, int& status, int& error)
{
    Transfer transfer;
    transfer.endpoint = urb.endpoint;
    transfer.length = urb.buffer_length;
    transfer.moved = urb.buffer_length;
    transfer.bytes.assign(buffer, buffer + urb.buffer_length);
    status = 0;
    error = 0;
    if (!unit.claim_ok || holder(file, bulk_interface)) {
        error = EBUSY;
        transfer.outcome = "busy";
    } else if (unit.gone) {
        error = ENODEV;
        transfer.outcome = "gone";
    } else if (rule) {
        apply_fault(*rule, transfer, status);
    }
    if (error != 0)
        transfer.moved = 0;
    return transfer;
}

// Returns false when the submit itself fails, with errno in `error`.
bool answer_bulk(Unit& unit, const usbdevfs_urb& urb, const std::uint8_t* buffer, File& file,
                 UMockdevIoctlData* urb_data, int& error)
{
    const FaultRule* rule = fault_at(unit, unit.writes++);
    if (rule && rule->kind == Fault::gone)
        unit.gone = true;
    int status = 0;
    Transfer transfer = take_transfer(unit, urb, buffer, file, rule, status, error);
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

}  // namespace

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
        answer_control(unit, urb, buffer->data);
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

void wake_for_changes(int eventfd)
{
    const std::lock_guard lock(records_mutex);
    changes_due = eventfd;
}

}  // namespace virtual_usb
