// Replaces <windows.h> in the Linux tests: only the types, constants and
// calls that the WinUSB back-end and the service's Event Log use, with
// Windows' own values.
#pragma once

#include <cstdint>

#define WINAPI

using BOOL = int;
using UCHAR = unsigned char;
using PUCHAR = UCHAR*;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using PULONG = ULONG*;
using ULONG_PTR = std::uintptr_t;
using PVOID = void*;
using HANDLE = void*;
using HWND = void*;
using PCSTR = const char*;
using LPCSTR = const char*;
using PSTR = char*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr ULONG REG_SZ = 1;

// Replaces kernel32's CreateFileA: opens the paths the test script lists.
HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD flags, HANDLE template_file);
// Replaces kernel32's CloseHandle: records the handle.
BOOL WINAPI CloseHandle(HANDLE handle);

inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_BUSY = 170;

// Replaces kernel32's GetLastError: why the last CreateFileA failed.
DWORD WINAPI GetLastError();

// The Event Log, for a service's failures (tests/winusb/windows_standin/event_log.h).
using WORD = std::uint16_t;
using UINT = unsigned int;
using LPCWSTR = const wchar_t*;
using LPWSTR = wchar_t*;
using PSID = void*;
using LPVOID = void*;

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;

// Replaces kernel32's MultiByteToWideChar for UTF-8 and, as the code page, Latin-1.
int WINAPI MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int length, LPWSTR wide, int wide_length);
// Replace advapi32's event source calls: recorded.
HANDLE WINAPI RegisterEventSourceW(LPCWSTR server, LPCWSTR source);
BOOL WINAPI ReportEventW(HANDLE source, WORD type, WORD category, DWORD event, PSID user, WORD string_count,
                         DWORD data_size, LPCWSTR* strings, LPVOID data);
