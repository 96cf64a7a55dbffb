// Replaces <windows.h> in the Linux tests: only the types, constants and
// kernel calls that the WinUSB back-end uses, with Windows' own values.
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
