#include "flasher/say.h"

#include <cstdarg>
#include <cstdio>

void say(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}

void say(std::string_view line)
{
    say("%.*s", static_cast<int>(line.size()), line.data());
}
