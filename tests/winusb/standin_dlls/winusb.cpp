// Stand-in winusb.dll: the scripted device's interface 0, recording every write.
#include "tests/winusb/standin_dlls/scripted_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using scripted_device::note;
using scripted_device::variable;

namespace {

// Only the address matters: it is the handle that WinUsb_Initialize gives out, and the other calls
// compare what they get with it.
int the_interface;
// Counts calls of WinUsb_WritePipe from 0, failed ones included; the scripted write numbers are
// matched against it.
unsigned long writes;
unsigned long pipe_timeout_ms;  // as WinUsb_SetPipePolicy last set it
bool detached;                  // FLASHER_STANDIN_DETACH's write has come

}  // namespace

// Replaces WinUsb_Initialize: takes any handle that opened on an empty
// file, unless the script says to refuse.
extern "C" __declspec(dllexport) BOOL WINAPI WinUsb_Initialize(HANDLE device, PVOID* interface_handle)
{
    const bool opened = device != INVALID_HANDLE_VALUE && device != nullptr;
    note("winusb", "WinUsb_Initialize file=%s handle=%p", opened ? "opened" : "invalid", device);
    LARGE_INTEGER size{};
    // The size is asked only once the earlier tests pass, and a refusal leaves *interface_handle
    // untouched.
    if (!opened || std::strcmp(variable("FLASHER_STANDIN_INIT"), "fail") == 0 || !GetFileSizeEx(device, &size) ||
        size.QuadPart != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *interface_handle = &the_interface;
    return TRUE;
}

// Replaces WinUsb_Free.
extern "C" __declspec(dllexport) BOOL WINAPI WinUsb_Free(PVOID interface_handle)
{
    note("winusb", "WinUsb_Free interface=%s", interface_handle == &the_interface ? "ours" : "other");
    return interface_handle == &the_interface;
}

// Replaces WinUsb_SetPipePolicy.
extern "C" __declspec(dllexport) BOOL WINAPI
    WinUsb_SetPipePolicy(PVOID interface_handle, UCHAR pipe, ULONG policy, ULONG length, PVOID value)
{
    // A value that is null or not the size of a ULONG is recorded as 0, and a hanging write then
    // falls back to the 150000 ms wait.
    ULONG number = 0;
    if (value && length == sizeof number)
        std::memcpy(&number, value, sizeof number);
    pipe_timeout_ms = number;
    note("winusb", "WinUsb_SetPipePolicy interface=%s pipe=%02x policy=%lu length=%lu value=%lu",
         interface_handle == &the_interface ? "ours" : "other", pipe, static_cast<unsigned long>(policy),
         static_cast<unsigned long>(length), static_cast<unsigned long>(number));
    return interface_handle == &the_interface;
}

// Replaces WinUsb_WritePipe: moves everything, but for the scripted fault.
extern "C" __declspec(dllexport) BOOL WINAPI WinUsb_WritePipe(PVOID interface_handle, UCHAR pipe, PUCHAR buffer,
                                                              ULONG length, PULONG transferred, LPOVERLAPPED overlapped)
{
    // Room for two digits for each of 64 bytes and a NUL. A longer write is logged with its full
    // length but only its first 64 bytes.
    char hex[2 * 64 + 1] = "";
    for (ULONG i = 0; i < length && i < 64; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", buffer[i]);
    note("winusb", "WinUsb_WritePipe interface=%s pipe=%02x overlapped=%s length=%lu data=%s",
         interface_handle == &the_interface ? "ours" : "other", pipe, scripted_device::null_or_set(overlapped),
         static_cast<unsigned long>(length), hex);
    const unsigned long number = writes++;
    scripted_device::hold_at("winusb", "write", number);
    unsigned long fault_write = 0;
    unsigned long fault_moved = 0;
    // With "3:16" the fourth write fails and reports 16 bytes moved; text without both numbers
    // scripts no fault. Returning here means that a faulted write neither detaches nor hangs.
    if (std::sscanf(variable("FLASHER_STANDIN_FAULT"), "%lu:%lu", &fault_write, &fault_moved) == 2 &&
        fault_write == number) {
        *transferred = fault_moved;
        SetLastError(ERROR_SEM_TIMEOUT);
        return FALSE;
    }
    const auto detach = scripted_device::numbered_path(variable("FLASHER_STANDIN_DETACH"));
    // The file doubles as a marker: once it exists, the detach does not start again, even in a
    // process whose count restarts at 0. Within this one, detached stays set, so later writes fail
    // too.
    if (detach && detach->number == number && !scripted_device::exists(detach->path)) {
        scripted_device::create_empty(detach->path);
        detached = true;
    }
    const auto hang = scripted_device::numbered_path(variable("FLASHER_STANDIN_HANG"));
    const bool hangs = hang && hang->number == number && !scripted_device::exists(hang->path);
    if (hangs) {
        // Created before the sleep, so that the file can be seen while the write still hangs.
        scripted_device::create_empty(hang->path);
        // No timeout set: WinUSB waits as long as the device does, here longer than any test.
        Sleep(pipe_timeout_ms ? pipe_timeout_ms : 150000);
    }
    if (detached || hangs) {
        *transferred = 0;
        // A detach outranks a hang: a write that is scripted for both sleeps first and then
        // reports ERROR_GEN_FAILURE.
        SetLastError(detached ? ERROR_GEN_FAILURE : ERROR_SEM_TIMEOUT);
        return FALSE;
    }
    // Tested last, so a write to another pipe or interface is still logged and counted, and can
    // still set off the scripted events.
    if (interface_handle != &the_interface || pipe != 0x02)
        return FALSE;
    *transferred = length;
    return TRUE;
}
