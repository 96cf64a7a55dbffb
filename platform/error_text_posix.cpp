// Standard error on POSIX takes the bytes as they are.
#include "platform/error_text.h"

#include <cstdio>

namespace platform {

void write_error_text(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void write_error_text_unconverted()
{
}

}  // namespace platform
