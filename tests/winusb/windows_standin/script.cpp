// The scripted stand-ins of the Windows calls that the WinUSB back-end makes.
// Each checks its arguments only as far as the real call would refuse them.
#include "tests/winusb/windows_standin/script.h"

#include <algorithm>
#include <cstring>

namespace {

standin::Script script;
standin::Record seen;
std::vector<std::string> file_paths;  // the path of each file handed out
DWORD last_error = 0;

constexpr std::uintptr_t set_address = 0x5e7;
constexpr std::uintptr_t first_file = 0x1000;
constexpr std::uintptr_t first_interface = 0x2000;

// The index of a handle the stand-in gave out from `first`, if it is one.
std::optional<std::size_t> handed_out(const void* handle, std::uintptr_t first, std::size_t count)
{
    const auto address = reinterpret_cast<std::uintptr_t>(handle);
    if (address < first || address >= first + count)
        return std::nullopt;
    return address - first;
}

// Whether `handle` is an interface that WinUsb_Initialize gave out and that
// has not been freed since.
bool live_interface(WINUSB_INTERFACE_HANDLE handle)
{
    const auto given = std::count(seen.interfaces.begin(), seen.interfaces.end(), handle);
    return given > std::count(seen.freed.begin(), seen.freed.end(), handle);
}

}  // namespace

namespace standin {

HDEVINFO device_set()
{
    return reinterpret_cast<HDEVINFO>(set_address);
}
HANDLE file_handle(std::size_t n)
{
    return reinterpret_cast<HANDLE>(first_file + n);
}
WINUSB_INTERFACE_HANDLE interface_handle(std::size_t n)
{
    return reinterpret_cast<HANDLE>(first_interface + n);
}

void reset(Script next)
{
    script = std::move(next);
    seen = Record{};
    file_paths.clear();
    last_error = 0;
}

const Record& record()
{
    return seen;
}

}  // namespace standin

// Replaces SetupDiGetClassDevsExA.
HDEVINFO WINAPI SetupDiGetClassDevsExA(const GUID* class_guid, PCSTR enumerator, HWND parent, DWORD flags, HDEVINFO set,
                                       PCSTR machine, PVOID reserved)
{
    seen.class_devs.push_back({class_guid, enumerator ? std::optional<std::string>(enumerator) : std::nullopt, parent,
                               flags, set, machine, reserved});
    return script.set_fails ? INVALID_HANDLE_VALUE : standin::device_set();
}

// Replaces SetupDiEnumDeviceInfo: fails past the last device, as at the
// end of a real set, and for a structure of the wrong size.
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data)
{
    seen.enumerated.push_back(index);
    if (data)
        seen.info_sizes.push_back(data->cbSize);
    if (set != standin::device_set() || !data || data->cbSize != sizeof(SP_DEVINFO_DATA))
        return FALSE;
    if (seen.class_devs.size() <= script.absent_sets)
        return FALSE;
    // The set holds the devices plugged in before it was built, in script order.
    DWORD present = 0;
    for (std::size_t i = 0; i < script.devices.size(); ++i) {
        if (script.devices[i].from_set >= seen.class_devs.size())
            continue;
        if (present++ == index) {
            data->DevInst = static_cast<DWORD>(i + 1);
            return TRUE;
        }
    }
    return FALSE;
}

// Replaces SetupDiDestroyDeviceInfoList.
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set)
{
    seen.destroyed.push_back(set);
    return set == standin::device_set();
}

// Replaces CM_Get_Device_IDA: DevInst n is the script's n-th device, from 1.
CONFIGRET WINAPI CM_Get_Device_IDA(DEVINST device, PSTR buffer, ULONG length, ULONG flags)
{
    seen.id_reads.push_back({device, length, flags});
    if (device == 0 || device > script.devices.size() || !script.devices[device - 1].readable)
        return CR_NO_SUCH_DEVINST;
    const std::string& id = script.devices[device - 1].id;
    if (id.size() + 1 > length)
        return CR_BUFFER_SMALL;
    std::memcpy(buffer, id.c_str(), id.size() + 1);
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_DevNode_Status(PULONG status, PULONG problem, DEVINST device, ULONG)
{
    seen.status_reads.push_back(device);
    if (device == 0 || device > script.devices.size())
        return CR_NO_SUCH_DEVINST;
    *problem = script.devices[device - 1].problem;
    *status = *problem ? DN_HAS_PROBLEM : DN_DRIVER_LOADED | DN_STARTED;
    return CR_SUCCESS;
}

// Replaces CM_Get_DevNode_Registry_PropertyW: the service alone, as Windows
// gives it, its terminating NUL counted in the length.
CONFIGRET WINAPI CM_Get_DevNode_Registry_PropertyW(DEVINST device, ULONG property, PULONG type, PVOID buffer,
                                                   PULONG length, ULONG flags)
{
    seen.property_reads.push_back({device, property, *length, flags});
    if (device == 0 || device > script.devices.size())
        return CR_NO_SUCH_DEVINST;
    const std::optional<std::wstring>& service = script.devices[device - 1].service;
    if (property != CM_DRP_SERVICE || !service)
        return CR_NO_SUCH_VALUE;
    const auto size = static_cast<ULONG>((service->size() + 1) * sizeof(wchar_t));
    *type = REG_SZ;
    if (size > *length) {
        *length = size;
        return CR_BUFFER_SMALL;
    }
    std::memcpy(buffer, service->c_str(), size);
    *length = size;
    return CR_SUCCESS;
}

// Replaces kernel32's CreateFileA: the n-th file handed out is file_handle(n).
HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD flags, HANDLE template_file)
{
    seen.opens.push_back({path, access, share, security, disposition, flags, template_file});
    if (!script.openable.count(path)) {
        const auto refusal = script.refused.find(path);
        last_error = refusal != script.refused.end() ? refusal->second : ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    file_paths.push_back(path);
    seen.files.push_back(standin::file_handle(seen.files.size()));
    return seen.files.back();
}

// Replaces kernel32's GetLastError.
DWORD WINAPI GetLastError()
{
    return last_error;
}

// Replaces WinUsb_Free.
BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE interface_handle)
{
    const bool live = live_interface(interface_handle);
    seen.freed.push_back(interface_handle);
    return live;
}

// Replaces kernel32's CloseHandle.
BOOL WINAPI CloseHandle(HANDLE handle)
{
    seen.closed.push_back(handle);
    return handle != INVALID_HANDLE_VALUE;
}

// Replaces WinUsb_Initialize: interface n sits on file n, while that is open.
BOOL WINAPI WinUsb_Initialize(HANDLE device, PWINUSB_INTERFACE_HANDLE interface_handle)
{
    seen.initialized.push_back(device);
    const auto file = handed_out(device, first_file, seen.files.size());
    if (!file || std::count(seen.closed.begin(), seen.closed.end(), device) > 0 || script.initialize_fails ||
        script.unbound.count(file_paths[*file]))
        return FALSE;
    *interface_handle = standin::interface_handle(*file);
    seen.interfaces.push_back(*interface_handle);
    return TRUE;
}

// Replaces WinUsb_SetPipePolicy.
BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interface_handle, UCHAR pipe, ULONG policy, ULONG length,
                                 PVOID value)
{
    ULONG number = 0;
    if (value && length == sizeof number)
        std::memcpy(&number, value, sizeof number);
    seen.policies.push_back({interface_handle, pipe, policy, length, number});
    return !script.policy_fails && live_interface(interface_handle);
}

// Replaces WinUsb_WritePipe.
BOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interface_handle, UCHAR pipe, PUCHAR buffer, ULONG length,
                             PULONG transferred, LPOVERLAPPED overlapped)
{
    const std::size_t number = seen.writes.size();
    seen.writes.push_back({interface_handle, pipe, std::vector<std::uint8_t>(buffer, buffer + length), overlapped});
    if (!live_interface(interface_handle) || pipe != 0x02)
        return FALSE;
    if (const auto fault = script.write_faults.find(number); fault != script.write_faults.end()) {
        if (fault->second.moved)
            *transferred = *fault->second.moved;
        return FALSE;
    }
    *transferred = length;
    return TRUE;
}
