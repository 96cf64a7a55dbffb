#include "station/windows_command_line.h"

namespace station {

// The quoting Windows programs undo when they split their command line: a word
// with a space, a tab or a quote goes in quotes, its quotes escaped with a
// backslash, and the backslashes before a quote or the closing quote doubled.
std::string windows_command_line(std::span<const std::string> arguments)
{
    std::string text;
    for (const std::string& argument : arguments) {
        if (!text.empty())
            text += ' ';
        if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
            text += argument;
            continue;
        }
        text += '"';
        std::size_t backslashes = 0;
        for (const char c : argument) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
            backslashes = 0;
            text += c;
        }
        text.append(2 * backslashes, '\\');
        text += '"';
    }
    return text;
}

}  // namespace station
