#include "flasher/say.h"

#include "platform/error_text.h"
#include "platform/journal.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace flasher {

namespace {

bool ranked = false;

[[gnu::format(printf, 1, 0)]] std::string formatted(const char* format, va_list arguments)
{
    va_list again;
    va_copy(again, arguments);
    // Every caller has run va_start: the analyzer loses that once a va_list
    // (an array on x86-64) is handed to another function.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    std::string line(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    return line;
}

}  // namespace

void say(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const std::string line = formatted(format, arguments);
    va_end(arguments);
    say(line);
}

// Through the platform, which gives standard error's reader the path a line names readably.
void say(std::string_view line)
{
    platform::write_error_text(line);
}

void rank_failures()
{
    ranked = platform::error_stream_is_journal();
}

void say_failure(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const std::string line = formatted(format, arguments);
    va_end(arguments);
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
        platform::keep_failure(rank == Rank::warning ? platform::FailureOf::unit : platform::FailureOf::station, line);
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

}  // namespace flasher
