// Replaces <cfgmgr32.h> in the Linux tests: reading a device instance ID, a
// device node's status and its service.
#pragma once

#include <windows.h>

using CONFIGRET = DWORD;
using DEVINST = DWORD;

inline constexpr CONFIGRET CR_SUCCESS = 0x00000000;
inline constexpr CONFIGRET CR_NO_SUCH_DEVINST = 0x0000000D;
inline constexpr CONFIGRET CR_BUFFER_SMALL = 0x0000001A;
inline constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x00000025;
inline constexpr ULONG DN_HAS_PROBLEM = 0x00000400;
inline constexpr ULONG DN_DRIVER_LOADED = 0x00000002;
inline constexpr ULONG DN_STARTED = 0x00000008;
inline constexpr ULONG CM_PROB_NOT_CONFIGURED = 0x00000001;
inline constexpr ULONG CM_PROB_FAILED_INSTALL = 0x0000001C;
inline constexpr ULONG CM_DRP_SERVICE = 0x00000005;

// Replaces CM_Get_Device_IDA: the script's ID of the device, or a failure
// for an ID the script marks unreadable.
CONFIGRET WINAPI CM_Get_Device_IDA(DEVINST device, PSTR buffer, ULONG length, ULONG flags);

// Replaces CM_Get_DevNode_Status: a device the script gives a problem has
// DN_HAS_PROBLEM and that problem; any other has a driver loaded and is started.
CONFIGRET WINAPI CM_Get_DevNode_Status(PULONG status, PULONG problem, DEVINST device, ULONG flags);

// Replaces CM_Get_DevNode_Registry_PropertyW for CM_DRP_SERVICE: the script's
// service of the device, REG_SZ, or CR_NO_SUCH_VALUE for one it gives none.
CONFIGRET WINAPI CM_Get_DevNode_Registry_PropertyW(DEVINST device, ULONG property, PULONG type, PVOID buffer,
                                                   PULONG length, ULONG flags);
