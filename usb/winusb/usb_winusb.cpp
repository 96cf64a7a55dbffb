// WinUSB back-end: finds the device among the present USB devices by the text
// of its instance ID, opens its device interface and hands it to WinUSB.
#include "usb/winusb/usb_winusb.h"

#include "usb/usb.h"

// setupapi.h and cfgmgr32.h need windows.h first.
#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>
#include <winusb.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

// The interface handle, kept for the rest of the process once a search has
// succeeded, and the pipe timeout last set on it.
struct UsbConnection {
    WINUSB_INTERFACE_HANDLE handle;
    bool timeout_set;
    ULONG timeout_ms;
};

namespace {

constexpr UCHAR bulk_out_pipe = usb_bulk_out_endpoint;
constexpr std::size_t text_size = 256;

// The path of a device's USB device interface: this prefix, its instance ID
// with '#' for each backslash, and the class GUID_DEVINTERFACE_USB_DEVICE.
constexpr std::string_view interface_path_prefix = "\\\\.\\";
constexpr std::string_view interface_path_suffix = "#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";

UsbConnection connection{};

// Fills `id` with the instance ID of the first present USB device that matches
// serial. Returns false, with no device opened, when there is none.
bool find_device_id(const char* serial, std::array<char, text_size>& id)
{
    HDEVINFO set = SetupDiGetClassDevsExA(nullptr, "USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES, nullptr, nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE) {
        std::fputs("get classdev failed\n", stderr);
        return false;
    }
    bool found = false;
    SP_DEVINFO_DATA item{};
    item.cbSize = sizeof item;
    // A device whose ID cannot be read is skipped; the walk ends at the first
    // index the set refuses, whatever the reason.
    for (DWORD index = 0; !found && SetupDiEnumDeviceInfo(set, index, &item); ++index)
        found = CM_Get_Device_IDA(item.DevInst, id.data(), text_size, 0) == CR_SUCCESS && match_device_id(id.data(), serial);
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// Builds the interface path of `id` into `path`, cut short if it would not
// fit; a path cut short opens nothing.
void build_interface_path(std::string_view id, std::array<char, text_size>& path)
{
    std::size_t length = 0;
    for (std::string_view piece : {interface_path_prefix, id, interface_path_suffix}) {
        const std::size_t room = path.size() - 1 - length;
        length += piece.copy(path.data() + length, std::min(piece.size(), room));
    }
    path[length] = '\0';
}

} // namespace

bool match_device_id(const char* id, const char* serial, std::span<const UsbIdPair> ids)
{
    for (const UsbIdPair& row : ids) {
        std::array<char, 16> vendor{};
        std::array<char, 16> product{};
        std::snprintf(vendor.data(), vendor.size(), "VID_%04X", static_cast<unsigned>(row.vendor));
        std::snprintf(product.data(), product.size(), "PID_%04X", static_cast<unsigned>(row.product));
        if (std::strstr(id, vendor.data()) && std::strstr(id, product.data()) && (!serial || std::strstr(id, serial)))
            return true;
    }
    return false;
}

UsbConnection* open_usb(const char* serial)
{
    std::array<char, text_size> id{};
    if (!find_device_id(serial, id))
        return nullptr;

    for (char& c : id) {
        if (c == '\\')
            c = '#';
    }
    std::array<char, text_size> path{};
    build_interface_path(id.data(), path);

    // The search has committed to the first match: should it fail to open, a
    // later matching device is not tried. The handle is not tested here:
    // WinUsb_Initialize refuses an invalid one.
    HANDLE file = CreateFileA(path.data(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    WINUSB_INTERFACE_HANDLE handle = nullptr;
    if (!WinUsb_Initialize(file, &handle)) {
        // Not bound to WinUSB, or not opened at all.
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        return nullptr;
    }
    // The file handle stays open under the interface handle until the process ends.
    connection = UsbConnection{handle, false, 0};
    return &connection;
}

int write_usb(UsbConnection& usb, std::span<const std::uint8_t> data, unsigned timeout_ms)
{
    // WinUSB would wait for ever by default: bound every transfer by the
    // caller's timeout, set again only when it changes.
    if (!usb.timeout_set || usb.timeout_ms != timeout_ms) {
        ULONG value = timeout_ms;
        if (WinUsb_SetPipePolicy(usb.handle, bulk_out_pipe, PIPE_TRANSFER_TIMEOUT, sizeof value, &value)) {
            usb.timeout_set = true;
            usb.timeout_ms = timeout_ms;
        }
    }
    // No OVERLAPPED: the call blocks until the transfer ends. Its result is not
    // looked at: the moved count alone tells, and stays 0 when nothing moved.
    ULONG moved = 0;
    WinUsb_WritePipe(usb.handle, bulk_out_pipe, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(data.size()), &moved, nullptr);
    return static_cast<int>(moved);
}
