// Standard error on Windows. The process code page is UTF-8, but a console
// shows bytes in its own output code page, and a file or a pipe was always
// given the system's ANSI code page (a path that code page holds must give
// the same bytes as before): the text is converted for each.
#include "platform/error_text.h"

#include "platform/windows_text.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace platform {

namespace {

enum class Reader {
    unknown,
    console,    // UTF-16 through WriteConsoleW
    ansi,       // bytes in the system's ANSI code page
    unchanged,  // bytes as held
};

Reader reader = Reader::unknown;
UINT system_code_page = CP_ACP;

// The ANSI code page of the system's locale, which the manifest's UTF-8 does
// not change.
UINT system_ansi_code_page()
{
    DWORD page = 0;
    const int got = GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                                   reinterpret_cast<LPWSTR>(&page), sizeof page / sizeof(WCHAR));
    return got > 0 ? page : 0;
}

Reader find_reader()
{
    const HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (stream != INVALID_HANDLE_VALUE && stream != nullptr && GetConsoleMode(stream, &mode))
        return Reader::console;
    system_code_page = system_ansi_code_page();
    // Where the process code page is the system's own (Windows before it took
    // the manifest's), the text already has those bytes.
    return system_code_page == 0 || system_code_page == GetACP() ? Reader::unchanged : Reader::ansi;
}

bool write_to_console(std::string_view text)
{
    const std::wstring out = wide_text(text);
    DWORD written = 0;
    std::fflush(stderr);
    return WriteConsoleW(GetStdHandle(STD_ERROR_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written,
                         nullptr) != 0;
}

// A character that code page lacks becomes its default character, '?', as
// Windows made it of the command line before.
std::string in_system_code_page(std::string_view text)
{
    return narrow_text(wide_text(text), system_code_page);
}

// The C library buffers standard error when it is a file or a pipe: each line
// goes out at once, as printf's did, for a station reading it as it comes.
void write_now(std::string_view bytes)
{
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void write_error_text(std::string_view text)
{
    if (reader == Reader::unknown)
        reader = find_reader();
    // Every line the program specifies is ASCII, which every code page holds alike.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
    if (!ascii) {
        switch (reader) {
        case Reader::console:
            if (write_to_console(text))
                return;
            break;
        case Reader::ansi:
            write_now(in_system_code_page(text));
            return;
        case Reader::unknown:
        case Reader::unchanged:
            break;
        }
    }
    write_now(text);
}

void write_error_text_unconverted()
{
    reader = Reader::unchanged;
}

}  // namespace platform
