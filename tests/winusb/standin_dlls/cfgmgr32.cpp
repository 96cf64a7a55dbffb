// Stand-in cfgmgr32.dll: the instance IDs of the scripted device's bus, and
// the status of each device's node.
#include "tests/winusb/standin_dlls/scripted_device.h"

#include <cstring>

namespace {

constexpr DWORD cr_success = 0x00;
constexpr DWORD cr_no_such_devinst = 0x0D;
constexpr DWORD cr_buffer_small = 0x1A;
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
    char id[1024];
    if (device == 0 || !scripted_device::device_id(device - 1, id, sizeof id))
        return cr_no_such_devinst;
    if (std::strlen(id) + 1 > length)
        return cr_buffer_small;
    std::strcpy(buffer, id);
    return cr_success;
}

// Replaces CM_Get_DevNode_Status: a node with a scripted problem has
// DN_HAS_PROBLEM and that problem; any other a driver loaded and started.
extern "C" __declspec(dllexport) DWORD WINAPI
    CM_Get_DevNode_Status(PULONG status, PULONG problem, DWORD device, ULONG flags)
{
    scripted_device::note("cfgmgr32", "CM_Get_DevNode_Status devinst=%lu flags=%lu", static_cast<unsigned long>(device),
                          static_cast<unsigned long>(flags));
    char id[1024];
    unsigned long scripted = 0;
    if (device == 0 || !scripted_device::device_id(device - 1, id, sizeof id, &scripted))
        return cr_no_such_devinst;
    *problem = scripted;
    *status = scripted ? dn_has_problem : dn_driver_loaded | dn_started;
    return cr_success;
}
