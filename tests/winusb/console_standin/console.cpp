/*
 * Answers the console and code-page calls from one scripted Console at file scope, so that a test
 * decides what its caller sees. reset() loads the script and empties two records; it comes before
 * each scenario, since this state outlives a test in the same process. SetConsoleMode notes each
 * request and stores an accepted mode in the script, WriteConsoleW collects text, and the
 * accessors hand both out. The two conversion calls go through page_of, so CP_ACP follows the
 * scripted process code page.
 */
#include "console.h"

#include <algorithm>
#include <cstring>

namespace console_standin {
namespace {

Console console;
std::vector<DWORD> asked;
std::wstring shown;
// Only ever compared, never dereferenced; it must differ from INVALID_HANDLE_VALUE.
HANDLE const error_handle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(0x12));
constexpr DWORD virtual_terminal = 0x0004;

bool is_console(HANDLE handle)
{
    return console.present && handle == error_handle;
}

}  // namespace

void reset(const Console& scripted)
{
    console = scripted;
    asked.clear();
    shown.clear();
}

// A reference to the live record: later calls add to it and reset() empties it, so copy it to keep
// it.
const std::vector<DWORD>& modes_set()
{
    return asked;
}

DWORD mode_now()
{
    return console.mode;
}

const std::wstring& console_text()
{
    return shown;
}

namespace {

// UTF-8 decoded, or each byte as its Latin-1 character.
std::wstring decode(UINT page, const char* text, int size)
{
    std::wstring out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (int i = 0; i < size;) {
        unsigned c = bytes[i++];
        if (page == CP_UTF8 && c >= 0xC0) {
            const int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
            // Keeps the lead byte's payload bits: E5 has more = 2, mask 0x0F, leaving 5; 9B and BA
            // then make it U+56FA.
            c &= 0x3Fu >> more;
            // The test on i keeps a sequence cut off at the end from reading past size.
            for (int k = 0; k < more && i < size; ++k)
                c = (c << 6) | (bytes[i++] & 0x3Fu);
        }
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

std::string encode(UINT page, const wchar_t* text, int size)
{
    std::string out;
    for (int i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned>(text[i]);
        if (page != CP_UTF8) {
            out.push_back(c < 0x100 ? static_cast<char>(c) : '?');
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // U+00E9 gives C3 A9: 0xC0 | 3, then 0x80 | 0x29.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

UINT page_of(UINT page)
{
    return page == CP_ACP ? console.process_code_page : page;
}

}  // namespace

}  // namespace console_standin

using namespace console_standin;

HANDLE WINAPI GetStdHandle(DWORD which)
{
    return which == STD_ERROR_HANDLE ? error_handle : INVALID_HANDLE_VALUE;
}

BOOL WINAPI GetConsoleMode(HANDLE handle, LPDWORD mode)
{
    if (!is_console(handle))
        return 0;
    *mode = console.mode;
    return 1;
}

BOOL WINAPI SetConsoleMode(HANDLE handle, DWORD mode)
{
    // Noted before the checks, so a refused request shows up in modes_set() too.
    asked.push_back(mode);
    // With refuses_vt, asking for 0x0007 fails on bit 0x0004 and the mode stays as it was.
    if (!is_console(handle) || (console.refuses_vt && (mode & virtual_terminal)))
        return 0;
    console.mode = mode;
    return 1;
}

BOOL WINAPI GetConsoleScreenBufferInfo(HANDLE handle, CONSOLE_SCREEN_BUFFER_INFO* info)
{
    if (!is_console(handle))
        return 0;
    *info = {};
    // The window's edges are inclusive: 120 columns by 30 rows give Right 119 and Bottom 29.
    info->srWindow = {0, 0, static_cast<SHORT>(console.columns - 1), static_cast<SHORT>(console.rows - 1)};
    return 1;
}

UINT WINAPI GetACP()
{
    return console.process_code_page;
}

int WINAPI GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size)
{
    // The size counts WCHARs, not bytes: a DWORD fills one 32-bit WCHAR here.
    if (locale != LOCALE_SYSTEM_DEFAULT || type != (LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER) ||
        size < static_cast<int>(sizeof(DWORD) / sizeof(WCHAR)))
        return 0;
    const DWORD page = console.system_code_page;
    std::memcpy(data, &page, sizeof page);
    return static_cast<int>(sizeof(DWORD) / sizeof(WCHAR));
}

int WINAPI MultiByteToWideChar(UINT page, DWORD, LPCCH text, int size, LPWSTR out, int out_size)
{
    const std::wstring wide = decode(page_of(page), text, size);
    // A zero out_size asks for the length needed; a buffer that is too small gets nothing. The
    // text's size must be explicit, as -1 would decode to nothing, and no terminator is added.
    if (out_size == 0)
        return static_cast<int>(wide.size());
    if (out_size < static_cast<int>(wide.size()))
        return 0;
    std::copy(wide.begin(), wide.end(), out);
    return static_cast<int>(wide.size());
}

int WINAPI WideCharToMultiByte(UINT page, DWORD, LPCWCH text, int size, LPSTR out, int out_size, LPCCH, LPBOOL)
{
    const std::string bytes = encode(page_of(page), text, size);
    if (out_size == 0)
        return static_cast<int>(bytes.size());
    if (out_size < static_cast<int>(bytes.size()))
        return 0;
    std::copy(bytes.begin(), bytes.end(), out);
    return static_cast<int>(bytes.size());
}

BOOL WINAPI WriteConsoleW(HANDLE handle, const void* text, DWORD length, LPDWORD written, void*)
{
    if (!is_console(handle) || console.write_fails)
        return 0;
    // Length counts wchar_t units; a failed call leaves both the record and *written untouched.
    shown.append(static_cast<const wchar_t*>(text), length);
    *written = length;
    return 1;
}
