// Replaces <cfgmgr32.h> in the Linux tests: reading a device instance ID.
#pragma once

#include <windows.h>

using CONFIGRET = DWORD;
using DEVINST = DWORD;

inline constexpr CONFIGRET CR_SUCCESS = 0x00000000;
inline constexpr CONFIGRET CR_NO_SUCH_DEVINST = 0x0000000D;
inline constexpr CONFIGRET CR_BUFFER_SMALL = 0x0000001A;

// Replaces CM_Get_Device_IDA: the script's ID of the device, or a failure
// for an ID the script marks unreadable.
CONFIGRET WINAPI CM_Get_Device_IDA(DEVINST device, PSTR buffer, ULONG length, ULONG flags);
