/*
 * Builds a writable, null-terminated argument array over strings that the object itself keeps.
 */
#include "tests/support/argv.h"

Argv::Argv(std::vector<std::string> words) : words_(std::move(words))
{
    // The pointers must come from words_, since the parameter has been moved from.
    for (std::string& word : words_)
        pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
}

Argv program_argv(const std::vector<std::string>& args, const std::string& program)
{
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    return Argv(std::move(words));
}
