// Replaces <windows.h> in the Linux test of the Windows terminal
// (station/terminal_windows.cpp): the console calls it makes, with Windows'
// own values, answered from the console the test scripts.
#pragma once

#include <cstdint>

#define WINAPI

using BOOL = int;
using DWORD = std::uint32_t;
using LPDWORD = DWORD*;
using SHORT = std::int16_t;
using WORD = std::uint16_t;
using HANDLE = void*;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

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
