// Replaces <winusb.h> in the Linux tests: the WinUSB calls that the
// back-end uses.
#pragma once

#include <windows.h>

using WINUSB_INTERFACE_HANDLE = PVOID;
using PWINUSB_INTERFACE_HANDLE = WINUSB_INTERFACE_HANDLE*;

inline constexpr ULONG PIPE_TRANSFER_TIMEOUT = 0x03;

// Replaces WinUsb_Initialize: fails for a handle that did not open or when
// the script says the device is bound to another driver.
BOOL WINAPI WinUsb_Initialize(HANDLE device, PWINUSB_INTERFACE_HANDLE interface_handle);
// Replaces WinUsb_Free: records the handle let go.
BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE interface_handle);
// Replaces WinUsb_SetPipePolicy: records the policy.
BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interface_handle, UCHAR pipe, ULONG policy, ULONG length,
                                 PVOID value);
// Replaces WinUsb_WritePipe: records the transfer; moves all of it unless
// the script puts a fault at this write.
BOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interface_handle, UCHAR pipe, PUCHAR buffer, ULONG length,
                             PULONG transferred, LPOVERLAPPED overlapped);
