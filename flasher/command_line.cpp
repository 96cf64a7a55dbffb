/*
 * Turns argv into a CommandLine in one pass from left to right: leading options are matched
 * against the options table, then the words after them are read by position. The first problem
 * found ends the parse with an action that names it, and nothing is printed here. The strings in
 * the result are not copied but point into argv or at literals, so argv must outlive it.
 */
#include "flasher/command_line.h"

#include <cstring>

namespace {

bool is_option(const char* word)
{
    // An empty word fails the first test, so word[1] is read only where it exists. A lone "-"
    // counts as the image word.
    return word[0] == '-' && word[1] != '\0';
}

const OptionRow* find_option(std::string_view word)
{
    for (const OptionRow& row : options) {
        if (word == row.name || (!row.short_name.empty() && word == row.short_name))
            return &row;
    }
    return nullptr;
}

// A whole number of units, 1 or more, in plain decimal digits; 0 for anything else.
int unit_count(const char* text)
{
    constexpr int most = 1'000'000'000;
    int count = 0;
    for (const char* digit = text; *digit != '\0'; ++digit) {
        // Tests before multiplying, so count never passes the limit: at 100,000,000 a next digit 0
        // is accepted, giving 1,000,000,000, while a 1 is refused because 999,999,999 / 10 is
        // 99,999,999.
        if (*digit < '0' || *digit > '9' || count > (most - (*digit - '0')) / 10)
            return 0;
        count = count * 10 + (*digit - '0');
    }
    // Empty text and "0" also end up here as 0, which the caller takes as a refusal.
    return count;
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv)
{
    CommandLine command;
    int i = 1;
    for (; i < argc && is_option(argv[i]); ++i) {
        command.option = argv[i];
        const OptionRow* row = find_option(argv[i]);
        if (!row) {
            command.action = Action::unknown_option;
            return command;
        }
        const char* value = nullptr;
        if (!row->value.empty()) {
            if (i + 1 >= argc) {
                command.action = Action::missing_value;
                return command;
            }
            // The next word is the value whatever it looks like: "--port --each" makes "--each"
            // the location.
            value = argv[++i];
        }
        switch (row->option) {
        // Help, version and the listing need nothing more.
        case Option::help:
            // Returns at once, so "--help --bogus" still prints the help, while "--bogus --help"
            // stops at the unknown option.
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
        case Option::watch:
            command.watch = true;
            break;
        case Option::count:
            command.count = unit_count(value);
            if (command.count == 0) {
                command.action = Action::bad_count;
                return command;
            }
            break;
        case Option::strict:
            command.strict = true;
            break;
        case Option::report:
            command.report = value;
            break;
        }
        if (command.each && command.watch) {
            command.action = Action::each_and_watch;
            return command;
        }
        // Tested after every option, so the two may come in either order.
        if ((command.each || command.watch) && command.port) {
            command.action = Action::bad_combination;
            command.option = command.each ? "--each" : "--watch";
            return command;
        }
    }
    // Has to wait for the end of the options, since --count may stand before --watch.
    if (command.count != 0 && !command.watch) {
        command.action = Action::count_alone;
        command.option = "--count";
        return command;
    }
    // Until here it held the last option read; from here on it is set only to name a culprit.
    command.option = nullptr;
    command.word_index = i;
    if (i >= argc)
        return command;
    command.action = Action::run;
    command.erase_only = std::strcmp(argv[i], "erase") == 0;
    if (!command.erase_only)
        command.image_path = argv[i];
    if (argc > i + 1) {
        // "all" is taken as the keyword first, so a serial that is itself "all" needs "erase all
        // all".
        command.erase_all = std::strcmp(argv[i + 1], "all") == 0;
        if (!command.erase_all)
            command.serial = argv[i + 1];
        else if (argc > i + 2)
            command.serial = argv[i + 2];
    }
    // --each and --watch are for every unit: a serial would pick one.
    if ((command.each || command.watch) && command.serial) {
        command.action = Action::bad_combination;
        command.option = command.each ? "--each" : "--watch";
    }
    return command;
}
