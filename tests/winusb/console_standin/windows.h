// Replaces <windows.h> in the Linux tests of the Windows terminal and of
// standard error's text (station/terminal_windows.cpp,
// platform/error_text_windows.cpp): the console and code-page calls they
// make, with Windows' own values, answered from the console the test scripts.
#pragma once

#include <cstdint>

#define WINAPI

using BOOL = int;
using DWORD = std::uint32_t;
using LPDWORD = DWORD*;
using SHORT = std::int16_t;
using WORD = std::uint16_t;
using HANDLE = void*;
using UINT = unsigned int;
using LPCSTR = const char*;
using LPSTR = char*;
using WCHAR = wchar_t;  // 32 bits here, not 16: the code under test treats it as opaque units
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPCCH = const char*;
using LPCWCH = const WCHAR*;
using LPBOOL = BOOL*;
using LCID = DWORD;
using LCTYPE = DWORD;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);
inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCTYPE LOCALE_IDEFAULTANSICODEPAGE = 0x00001004;
inline constexpr LCTYPE LOCALE_RETURN_NUMBER = 0x20000000;

struct COORD {
    SHORT X;
    SHORT Y;
};

struct SMALL_RECT {
    SHORT Left;
    SHORT Top;
    SHORT Right;
    SHORT Bottom;
};

struct CONSOLE_SCREEN_BUFFER_INFO {
    COORD dwSize;
    COORD dwCursorPosition;
    WORD wAttributes;
    SMALL_RECT srWindow;
    COORD dwMaximumWindowSize;
};

HANDLE WINAPI GetStdHandle(DWORD which);
BOOL WINAPI GetConsoleMode(HANDLE console, LPDWORD mode);
BOOL WINAPI SetConsoleMode(HANDLE console, DWORD mode);
BOOL WINAPI GetConsoleScreenBufferInfo(HANDLE console, CONSOLE_SCREEN_BUFFER_INFO* info);

// The code pages: UTF-8, and 1252 as Latin-1 (what the tests' text needs of it).
UINT WINAPI GetACP();
int WINAPI GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size);
int WINAPI MultiByteToWideChar(UINT page, DWORD flags, LPCCH text, int size, LPWSTR out, int out_size);
int WINAPI WideCharToMultiByte(UINT page, DWORD flags, LPCWCH text, int size, LPSTR out, int out_size,
                               LPCCH default_char, LPBOOL used_default);
BOOL WINAPI WriteConsoleW(HANDLE console, const void* text, DWORD length, LPDWORD written, void* reserved);
