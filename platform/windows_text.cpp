#include "platform/windows_text.h"

#include <windows.h>

#include <algorithm>

namespace platform {

std::wstring wide_text(std::string_view text)
{
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_ACP, 0, text.data(), size, out.data(), length);
    return out;
}

std::string narrow_text(std::wstring_view text, unsigned code_page)
{
    const int size = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(code_page, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(length, 0)), '\0');
    if (length > 0)
        WideCharToMultiByte(code_page, 0, text.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

}  // namespace platform
