// Text in the process code page (UTF-8 wherever Windows honours the manifest)
// as the wide-character calls take it: those, unlike the A calls under some
// systems, open a path longer than MAX_PATH.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::wstring wide_text(std::string_view text);

// And back, from what a wide-character call gave; with `code_page`, into that
// code page instead (0, CP_ACP: the process's).
std::string narrow_text(std::wstring_view text, unsigned code_page = 0);

}  // namespace platform
