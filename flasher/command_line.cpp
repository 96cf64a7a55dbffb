#include "flasher/command_line.h"

#include <cstring>

namespace {

bool is_option(const char* word)
{
    return word[0] == '-' && word[1] != '\0';
}

const OptionSpec* find_option(std::string_view word)
{
    for (const OptionSpec& spec : options) {
        if (word == spec.name || (!spec.short_name.empty() && word == spec.short_name))
            return &spec;
    }
    return nullptr;
}

} // namespace

CommandLine parse_command_line(int argc, char** argv)
{
    CommandLine command;
    int i = 1;
    for (; i < argc && is_option(argv[i]); ++i) {
        command.option = argv[i];
        const OptionSpec* spec = find_option(argv[i]);
        if (!spec) {
            command.action = Action::unknown_option;
            return command;
        }
        const char* value = nullptr;
        if (!spec->value.empty()) {
            if (i + 1 >= argc) {
                command.action = Action::missing_value;
                return command;
            }
            value = argv[++i];
        }
        switch (spec->option) {
        // Help, version and the listing need nothing more.
        case Option::help:
            command.action = Action::help;
            return command;
        case Option::version:
            command.action = Action::version;
            return command;
        case Option::list:
            command.action = Action::list;
            return command;
        case Option::port:
            command.port = value;
            break;
        case Option::each:
            command.each = true;
            break;
        case Option::strict:
            command.strict = true;
            break;
        case Option::report:
            command.report = value;
            break;
        }
        if (command.each && command.port) {
            command.action = Action::bad_combination;
            return command;
        }
    }
    command.option = nullptr;
    command.word_index = i;
    if (i >= argc)
        return command;
    command.action = Action::run;
    command.erase_only = std::strcmp(argv[i], "erase") == 0;
    if (!command.erase_only)
        command.image_path = argv[i];
    if (argc > i + 1) {
        command.erase_all = std::strcmp(argv[i + 1], "all") == 0;
        if (!command.erase_all)
            command.serial = argv[i + 1];
        else if (argc > i + 2)
            command.serial = argv[i + 2];
    }
    // --each is for every unit: a serial would pick one.
    if (command.each && command.serial) {
        command.action = Action::bad_combination;
        command.option = "--each";
    }
    return command;
}
