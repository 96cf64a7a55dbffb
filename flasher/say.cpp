#include "flasher/say.h"

#include "platform/journal.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

bool ranked = false;

}  // namespace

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

void rank_failures()
{
    ranked = error_stream_is_journal();
}

void say_failure(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string line(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    say_ranked(Rank::error, line);
}

void say_ranked(Rank rank, std::string_view line)
{
    // One write of mark and line together: the journal reads a mark only at a line's start.
    const std::string_view mark = rank_mark(rank, ranked);
    std::string whole;
    whole.reserve(mark.size() + line.size());
    whole.append(mark).append(line);
    say(whole);
    if (rank != Rank::ordinary)
        keep_failure(rank == Rank::warning ? FailureOf::unit : FailureOf::station, line);
}

std::string_view rank_mark(Rank rank, bool to_journal)
{
    if (!to_journal)
        return {};
    // sd-daemon's priority prefixes: 3 is an error, 4 a warning.
    switch (rank) {
    case Rank::warning:
        return "<4>";
    case Rank::error:
        return "<3>";
    case Rank::ordinary:
        break;
    }
    return {};
}
