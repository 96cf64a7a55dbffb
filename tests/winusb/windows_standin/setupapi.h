// Replaces <setupapi.h> in the Linux tests: the device information set
// calls that the WinUSB back-end uses.
#pragma once

#include <windows.h>

using HDEVINFO = PVOID;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

inline constexpr DWORD DIGCF_PRESENT = 0x00000002;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;

// Replaces SetupDiGetClassDevsExA: the test script's device set, or
// INVALID_HANDLE_VALUE when the script says it cannot be built.
HDEVINFO WINAPI SetupDiGetClassDevsExA(const GUID* class_guid, PCSTR enumerator, HWND parent, DWORD flags, HDEVINFO set,
                                       PCSTR machine, PVOID reserved);
// Replaces SetupDiEnumDeviceInfo: the script's devices in order.
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data);
// Replaces SetupDiDestroyDeviceInfoList.
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set);
