#include "flasher/command_line.h"

#include <cstring>
#include <string_view>

namespace {

bool is_option(const char* word)
{
    return word[0] == '-' && word[1] != '\0';
}

} // namespace

CommandLine parse_command_line(int argc, char** argv)
{
    CommandLine line;
    int i = 1;
    for (; i < argc && is_option(argv[i]); ++i) {
        const std::string_view option = argv[i];
        line.option = argv[i];
        if (option == "-h" || option == "--help")
            line.action = Action::help;
        else if (option == "-V" || option == "--version")
            line.action = Action::version;
        else if (option == "--list")
            line.action = Action::list;
        else if (option == "--strict")
            line.strict = true;
        else if (option == "--each")
            line.each = true;
        else if (option == "--port" && i + 1 < argc)
            line.port = argv[++i];
        else if (option == "--port")
            line.action = Action::missing_value;
        else
            line.action = Action::unknown_option;
        // Help, version and the listing need nothing more; a bad option ends the line.
        if (line.action != Action::usage)
            return line;
        if (line.each && line.port) {
            line.action = Action::bad_combination;
            return line;
        }
    }
    line.option = nullptr;
    line.first_word = i;
    if (i >= argc)
        return line;
    line.action = Action::run;
    line.erase_only = std::strcmp(argv[i], "erase") == 0;
    if (!line.erase_only)
        line.image_path = argv[i];
    if (argc > i + 1) {
        line.erase_all = std::strcmp(argv[i + 1], "all") == 0;
        if (!line.erase_all)
            line.serial = argv[i + 1];
        else if (argc > i + 2)
            line.serial = argv[i + 2];
    }
    // --each is for every unit: a serial would pick one.
    if (line.each && line.serial) {
        line.action = Action::bad_combination;
        line.option = "--each";
    }
    return line;
}
