#include "console.h"

namespace console_standin {
namespace {

Console console;
std::vector<DWORD> asked;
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
}

const std::vector<DWORD>& modes_set()
{
    return asked;
}

DWORD mode_now()
{
    return console.mode;
}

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
    asked.push_back(mode);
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
    info->srWindow = {0, 0, static_cast<SHORT>(console.columns - 1), static_cast<SHORT>(console.rows - 1)};
    return 1;
}
