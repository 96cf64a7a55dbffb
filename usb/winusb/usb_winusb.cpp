// WinUSB back-end: finds the device among the present USB devices by the text
// of its instance ID, opens its device interface and hands it to WinUSB.
#include "usb/winusb/usb_winusb.h"

#include "usb/unit.h"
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

namespace usb {

namespace {

constexpr UCHAR bulk_out_pipe = usb_bulk_out_endpoint;
// An instance ID is a unit's location, so it has a location's size; the
// interface path built from one has the same.
constexpr std::size_t text_size = std::tuple_size_v<UsbLocation>;

}  // namespace

// The interface handle, kept for the rest of the process once a search has
// succeeded, the pipe timeout last set on it, and the unit's instance ID.
struct UsbConnection {
    WINUSB_INTERFACE_HANDLE handle;
    bool timeout_set;
    ULONG timeout_ms;
    std::array<char, text_size> id;
};

namespace {

// The path of a device's USB device interface: this prefix, its instance ID
// with '#' for each backslash, and the class GUID_DEVINTERFACE_USB_DEVICE.
constexpr std::string_view interface_path_prefix = "\\\\.\\";
constexpr std::string_view interface_path_suffix = "#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";

UsbConnection connection{};

// Walks the present USB devices, handing `visit` the device node of each whose
// instance ID (in `id`) can be read, until it answers false. Returns false when there is no set,
// after saying so unless `quiet`.
template <typename Visit>
bool walk_devices(std::array<char, text_size>& id, Visit&& visit, bool quiet = false)
{
    HDEVINFO set =
        SetupDiGetClassDevsExA(nullptr, "USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES, nullptr, nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE) {
        if (!quiet)
            std::fputs("get classdev failed\n", stderr);
        return false;
    }
    SP_DEVINFO_DATA item{};
    item.cbSize = sizeof item;
    // A device whose ID cannot be read is skipped; the walk ends at the first
    // index the set refuses, whatever the reason.
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &item); ++index) {
        if (CM_Get_Device_IDA(item.DevInst, id.data(), text_size, 0) == CR_SUCCESS && !visit(item.DevInst))
            break;
    }
    SetupDiDestroyDeviceInfoList(set);
    return true;
}

// Instance IDs and service names are compared as Windows compares them, ignoring case.
template <typename Char>
bool same_text(const Char* a, const Char* b)
{
    for (; *a && *b; ++a, ++b) {
        const auto lower = [](Char c) { return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c; };
        if (lower(*a) != lower(*b))
            return false;
    }
    return *a == *b;
}

// Fills `id` with the instance ID of the first present USB device that matches
// serial (and port, unless nullptr). Returns false, with no device opened,
// when there is none; says so where there is no set unless `quiet`.
bool find_device_id(const char* serial, const char* port, std::array<char, text_size>& id, DEVINST& node,
                    bool quiet = false)
{
    bool found = false;
    walk_devices(
        id,
        [&](DEVINST device) {
            found = match_device_id(id.data(), serial) && (!port || same_text(id.data(), port));
            node = device;
            return !found;
        },
        quiet);
    return found;
}

// Builds the interface path of `id` into `path`, cut short if it would not
// fit; a path cut short opens nothing.
void build_interface_path(std::string_view id, std::array<char, text_size>& path)
{
    std::size_t length = 0;
    for (std::string_view piece : {interface_path_prefix, id, interface_path_suffix}) {
        const std::size_t space = path.size() - 1 - length;
        length += piece.copy(path.data() + length, std::min(piece.size(), space));
    }
    path[length] = '\0';
}

// Opens the device interface of the unit with instance ID `id`.
HANDLE open_interface(std::array<char, text_size> id)
{
    for (char& c : id) {
        if (c == '\\')
            c = '#';
    }
    std::array<char, text_size> path{};
    build_interface_path(id.data(), path);
    return CreateFileA(path.data(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

// The serial is the instance ID's last part.
std::string_view serial_of(const char* id)
{
    const char* serial = std::strrchr(id, '\\');
    return serial ? serial + 1 : id;
}

// Whether Windows installed no driver for the device: its node has the
// problem of an install that failed or never happened. A device without a
// driver has no interface to open.
bool without_driver(DEVINST node)
{
    ULONG status = 0;
    ULONG problem = 0;
    return CM_Get_DevNode_Status(&status, &problem, node, 0) == CR_SUCCESS && (status & DN_HAS_PROBLEM) &&
           (problem == CM_PROB_FAILED_INSTALL || problem == CM_PROB_NOT_CONFIGURED);
}

// Whether Windows names a service other than WinUSB as the device's function
// driver. False where it names none or cannot say (a device without a driver
// has none): WinUSB's own answer decides then.
bool bound_elsewhere(DEVINST node)
{
    // A service's name has at most 256 characters.
    std::array<wchar_t, 257> service{};
    ULONG type = 0;
    ULONG length = static_cast<ULONG>((service.size() - 1) * sizeof(wchar_t));
    if (CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_SERVICE, &type, service.data(), &length, 0) != CR_SUCCESS ||
        type != REG_SZ || service[0] == L'\0')
        return false;
    return !same_text(service.data(), L"WinUSB");
}

// Whether a run could take the unit now: Windows does not name another driver
// for it, its interface opens and WinUSB takes it. Both are let go at once.
// error is the reason a unit is in error.
UsbState learn_state(const std::array<char, text_size>& id, DEVINST node, DWORD& error)
{
    // Before any open: a device on another driver is one whatever its interface does.
    if (bound_elsewhere(node))
        return UsbState::not_bound_to_winusb;
    HANDLE file = open_interface(id);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        // WinUSB lets one program at a time have the device.
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_BUSY)
            return UsbState::busy;
        return without_driver(node) ? UsbState::no_driver : UsbState::error;
    }
    WINUSB_INTERFACE_HANDLE handle = nullptr;
    const bool taken = WinUsb_Initialize(file, &handle);
    if (taken)
        WinUsb_Free(handle);
    CloseHandle(file);
    return taken ? UsbState::ready : UsbState::not_bound_to_winusb;
}

// The first row of usb_ids whose IDs instance ID `id` holds, or nullptr.
const UsbIdPair* ids_of(const char* id)
{
    for (const UsbIdPair& row : usb_ids) {
        if (match_device_id(id, nullptr, std::span(&row, 1)))
            return &row;
    }
    return nullptr;
}

// Fills unit with the device `id`, of IDs `ids`, for a listing: a copy of the
// entry of `known` at its location, or else the state opening it finds.
void list_device(const std::array<char, text_size>& id, DEVINST node, const UsbIdPair& ids,
                 std::span<const UsbUnit> known, UsbUnit& unit)
{
    UsbUnit seen{};
    std::snprintf(seen.location.data(), seen.location.size(), "%s", id.data());
    if (const UsbUnit* same = find_unit(known, seen)) {
        unit = *same;
        return;
    }
    DWORD error = 0;
    const UsbState state = learn_state(id, node, error);
    std::array<char, 16> number{};
    std::snprintf(number.data(), number.size(), "%lu", static_cast<unsigned long>(error));
    fill_usb_unit(unit, id.data(), ids, serial_of(id.data()), state, state == UsbState::error ? number.data() : "");
}

}  // namespace

int list_usb(std::span<UsbUnit> units, std::span<const UsbUnit> known)
{
    std::array<char, text_size> id{};
    int count = 0;
    const bool listed = walk_devices(id, [&](DEVINST node) {
        const UsbIdPair* ids = ids_of(id.data());
        if (!ids)
            return true;
        if (static_cast<std::size_t>(count) < units.size())
            list_device(id, node, *ids, known, units[static_cast<std::size_t>(count)]);
        ++count;
        return true;
    });
    return listed ? count : -1;
}

void describe_usb(UsbConnection& usb, UsbUnit& unit)
{
    unit = UsbUnit{};
    if (const UsbIdPair* ids = ids_of(usb.id.data()))
        fill_usb_unit(unit, usb.id.data(), *ids, serial_of(usb.id.data()), UsbState::ready);
}

int count_usb(const char* serial)
{
    std::array<char, text_size> id{};
    int count = 0;
    // Quiet: the search that follows says it once, as every search does.
    walk_devices(
        id,
        [&](DEVINST) {
            count += match_device_id(id.data(), serial);
            return true;
        },
        true);
    return count;
}

bool usb_unit_not_bound(const char* serial, const char* port)
{
    // The search commits to the first unit that matches: that one's state is why it failed.
    std::array<char, text_size> id{};
    DEVINST node = 0;
    DWORD error = 0;
    // Quiet: the search has said so if there is no set.
    if (!find_device_id(serial, port, id, node, true))
        return false;
    const UsbState state = learn_state(id, node, error);
    return state == UsbState::not_bound_to_winusb || state == UsbState::no_driver;
}

const char* usb_library_version()
{
    return "";
}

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

UsbConnection* open_usb(const char* serial, const char* port)
{
    std::array<char, text_size> id{};
    DEVINST node = 0;
    if (!find_device_id(serial, port, id, node))
        return nullptr;

    // The search has committed to the first match: should it fail to open, a
    // later matching device is not tried. The handle is not tested here:
    // WinUsb_Initialize refuses an invalid one.
    HANDLE file = open_interface(id);
    WINUSB_INTERFACE_HANDLE handle = nullptr;
    if (!WinUsb_Initialize(file, &handle)) {
        // Not bound to WinUSB, or not opened at all.
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        return nullptr;
    }
    // The file handle stays open under the interface handle until the process ends.
    connection = UsbConnection{handle, false, 0, id};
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
    // No OVERLAPPED: the call blocks until the transfer ends. Its result is
    // ignored: the moved count alone is returned, and stays 0 when nothing moved.
    ULONG moved = 0;
    WinUsb_WritePipe(usb.handle, bulk_out_pipe, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(data.size()),
                     &moved, nullptr);
    return static_cast<int>(moved);
}

}  // namespace usb
