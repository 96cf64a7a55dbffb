// Stand-in setupapi.dll: the device set of the scripted device's bus.
#include "tests/winusb/standin_dlls/scripted_device.h"

using scripted_device::note;
using scripted_device::null_or_set;

namespace {

// SP_DEVINFO_DATA as the caller lays it out.
struct DeviceInfo {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};

int the_set;
unsigned long sets_built;

}  // namespace

// Replaces SetupDiGetClassDevsExA: always builds the one set.
extern "C" __declspec(dllexport) PVOID WINAPI
    SetupDiGetClassDevsExA(const GUID* class_guid, PCSTR enumerator, HWND parent, DWORD flags, PVOID set, PCSTR machine,
                           PVOID reserved)
{
    note("setupapi", "SetupDiGetClassDevsExA guid=%s enumerator=%s parent=%s flags=%lu set=%s machine=%s reserved=%s",
         null_or_set(class_guid), enumerator ? enumerator : "null", null_or_set(parent),
         static_cast<unsigned long>(flags), null_or_set(set), null_or_set(machine), null_or_set(reserved));
    scripted_device::hold_at("setupapi", "set", sets_built++);
    return &the_set;
}

// Replaces SetupDiEnumDeviceInfo: DevInst n + 1 is the n-th scripted ID.
extern "C" __declspec(dllexport) BOOL WINAPI SetupDiEnumDeviceInfo(PVOID set, DWORD index, DeviceInfo* data)
{
    note("setupapi", "SetupDiEnumDeviceInfo index=%lu cbSize=%lu", static_cast<unsigned long>(index),
         data ? static_cast<unsigned long>(data->cbSize) : 0UL);
    if (set != &the_set || !data || data->cbSize != sizeof(DeviceInfo) || !scripted_device::device_at(index)) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->DevInst = index + 1;
    return TRUE;
}

// Replaces SetupDiDestroyDeviceInfoList.
extern "C" __declspec(dllexport) BOOL WINAPI SetupDiDestroyDeviceInfoList(PVOID set)
{
    note("setupapi", "SetupDiDestroyDeviceInfoList set=%s", set == &the_set ? "ours" : "other");
    return set == &the_set;
}
