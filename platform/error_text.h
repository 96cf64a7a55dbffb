// The program's lines as standard error's reader takes them. The program holds
// text in its process code page: UTF-8 on Windows wherever the manifest's code
// page is honoured, on POSIX the bytes as they came.
#pragma once

#include <string_view>

namespace platform {

// Writes text to standard error in one piece. On Windows a console is handed
// it as UTF-16, so that a path in any script shows as typed; a file or a pipe
// gets it in the system's ANSI code page, the bytes it has always been given.
void write_error_text(std::string_view text);

// From now on the text goes to standard error as it is held: the reader is a
// station of this same program, which converts it once, with its own lines.
void write_error_text_unconverted();

}  // namespace platform
