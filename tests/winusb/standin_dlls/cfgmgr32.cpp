// Stand-in cfgmgr32.dll: the instance IDs of the scripted device's bus, and
// the status and service of each device's node.
#include "tests/winusb/standin_dlls/scripted_device.h"

#include <cstring>

namespace {

constexpr DWORD cr_success = 0x00;
constexpr DWORD cr_no_such_devinst = 0x0D;
constexpr DWORD cr_buffer_small = 0x1A;
constexpr DWORD cr_no_such_value = 0x25;
constexpr ULONG cm_drp_service = 0x05;
constexpr ULONG dn_driver_loaded = 0x002;
constexpr ULONG dn_started = 0x008;
constexpr ULONG dn_has_problem = 0x400;

}  // namespace

// Replaces CM_Get_Device_IDA: DevInst n + 1 is the n-th scripted ID.
extern "C" __declspec(dllexport) DWORD WINAPI CM_Get_Device_IDA(DWORD device, PSTR buffer, ULONG length, ULONG flags)
{
    scripted_device::note("cfgmgr32", "CM_Get_Device_IDA devinst=%lu length=%lu flags=%lu",
                          static_cast<unsigned long>(device), static_cast<unsigned long>(length),
                          static_cast<unsigned long>(flags));
    const auto scripted = device == 0 ? std::nullopt : scripted_device::device_at(device - 1);
    if (!scripted)
        return cr_no_such_devinst;
    if (scripted->id.size() + 1 > length)
        return cr_buffer_small;
    std::memcpy(buffer, scripted->id.c_str(), scripted->id.size() + 1);
    return cr_success;
}

// Replaces CM_Get_DevNode_Status: a node with a scripted problem has
// DN_HAS_PROBLEM and that problem; any other a driver loaded and started.
extern "C" __declspec(dllexport) DWORD WINAPI
    CM_Get_DevNode_Status(PULONG status, PULONG problem, DWORD device, ULONG flags)
{
    scripted_device::note("cfgmgr32", "CM_Get_DevNode_Status devinst=%lu flags=%lu", static_cast<unsigned long>(device),
                          static_cast<unsigned long>(flags));
    const auto scripted = device == 0 ? std::nullopt : scripted_device::device_at(device - 1);
    if (!scripted)
        return cr_no_such_devinst;
    *problem = scripted->problem;
    *status = scripted->problem ? dn_has_problem : dn_driver_loaded | dn_started;
    return cr_success;
}

// Replaces CM_Get_DevNode_Registry_PropertyW for CM_DRP_SERVICE: the node's
// scripted service, REG_SZ with its NUL counted, or no such value.
extern "C" __declspec(dllexport) DWORD WINAPI
    CM_Get_DevNode_Registry_PropertyW(DWORD device, ULONG property, PULONG type, PVOID buffer, PULONG length,
                                      ULONG flags)
{
    scripted_device::note("cfgmgr32", "CM_Get_DevNode_Registry_PropertyW devinst=%lu property=%lu length=%lu flags=%lu",
                          static_cast<unsigned long>(device), static_cast<unsigned long>(property),
                          length ? static_cast<unsigned long>(*length) : 0UL, static_cast<unsigned long>(flags));
    const auto scripted = device == 0 ? std::nullopt : scripted_device::device_at(device - 1);
    if (!scripted)
        return cr_no_such_devinst;
    if (property != cm_drp_service || !scripted->service)
        return cr_no_such_value;
    const std::wstring service = scripted_device::wide(*scripted->service);
    const auto size = static_cast<ULONG>((service.size() + 1) * sizeof(WCHAR));
    if (type)
        *type = REG_SZ;
    if (!length || size > *length) {
        if (length)
            *length = size;
        return cr_buffer_small;
    }
    std::memcpy(buffer, service.c_str(), size);
    *length = size;
    return cr_success;
}
