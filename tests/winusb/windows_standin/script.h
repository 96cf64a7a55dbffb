// What the stand-in Windows calls present to the back-end, and what they saw.
// A test sets a script, runs the back-end, then reads the record.
#pragma once

#include <cfgmgr32.h>
#include <setupapi.h>
#include <windows.h>
#include <winusb.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace standin {

struct Device {
    std::string id;                                   // its instance ID, as CM_Get_Device_IDA gives it
    bool readable = true;                             // false: CM_Get_Device_IDA fails for it
    std::size_t from_set = 0;                         // plugged in before the set of this number (from 0) was built
    ULONG problem = 0;                                // its node's problem code (CM_PROB_...); 0: none
    std::optional<std::wstring> service = L"WinUSB";  // its function driver; none: no such value
};

// A write that goes wrong: WinUsb_WritePipe fails, having moved `moved`
// bytes, or leaving the count alone when it holds nothing.
struct WriteFault {
    std::optional<ULONG> moved;
};

struct Script {
    bool set_fails = false;                          // SetupDiGetClassDevsExA gives INVALID_HANDLE_VALUE
    std::size_t absent_sets = 0;                     // the first sets built hold no device: plugged in later
    std::vector<Device> devices;                     // in enumeration order
    std::set<std::string> openable;                  // paths that CreateFileA opens
    std::map<std::string, DWORD> refused;            // paths CreateFileA refuses with this error; any
                                                     // other path that does not open: ERROR_FILE_NOT_FOUND
    std::set<std::string> unbound;                   // openable paths of units bound to another driver
    bool initialize_fails = false;                   // WinUsb_Initialize refuses every handle
    bool policy_fails = false;                       // WinUsb_SetPipePolicy fails
    std::map<std::size_t, WriteFault> write_faults;  // by write number, from 0
};

struct ClassDevsCall {
    const GUID* class_guid;
    std::optional<std::string> enumerator;
    HWND parent;
    DWORD flags;
    HDEVINFO set;
    PCSTR machine;
    PVOID reserved;
};

struct IdRead {
    DEVINST device;
    ULONG length;
    ULONG flags;
};

struct PropertyRead {
    DEVINST device;
    ULONG property;
    ULONG length;
    ULONG flags;
};

struct CreateFileCall {
    std::string path;
    DWORD access;
    DWORD share;
    LPSECURITY_ATTRIBUTES security;
    DWORD disposition;
    DWORD flags;
    HANDLE template_file;
};

struct PolicyCall {
    WINUSB_INTERFACE_HANDLE interface_handle;
    UCHAR pipe;
    ULONG policy;
    ULONG length;
    ULONG value;
};

struct WriteCall {
    WINUSB_INTERFACE_HANDLE interface_handle;
    UCHAR pipe;
    std::vector<std::uint8_t> data;
    LPOVERLAPPED overlapped;
};

struct Record {
    std::vector<ClassDevsCall> class_devs;
    std::vector<DWORD> enumerated;  // indices SetupDiEnumDeviceInfo was asked for
    std::vector<DWORD> info_sizes;  // cbSize of each SP_DEVINFO_DATA handed in
    std::vector<IdRead> id_reads;
    std::vector<DEVINST> status_reads;  // the nodes CM_Get_DevNode_Status was asked about
    std::vector<PropertyRead> property_reads;
    std::vector<HDEVINFO> destroyed;
    std::vector<CreateFileCall> opens;
    std::vector<HANDLE> files;                        // file handles CreateFileA gave out
    std::vector<HANDLE> initialized;                  // file handles handed to WinUsb_Initialize
    std::vector<WINUSB_INTERFACE_HANDLE> interfaces;  // interface handles WinUsb_Initialize gave out
    std::vector<HANDLE> closed;
    std::vector<WINUSB_INTERFACE_HANDLE> freed;
    std::vector<PolicyCall> policies;
    std::vector<WriteCall> writes;
};

// The set the stand-in hands out, and the handles for the n-th file opened
// (from 0) and for the interface set up on it.
HDEVINFO device_set();
HANDLE file_handle(std::size_t n);
WINUSB_INTERFACE_HANDLE interface_handle(std::size_t n);

// Starts afresh: a new script and an empty record.
void reset(Script script);
const Record& record();

}  // namespace standin
