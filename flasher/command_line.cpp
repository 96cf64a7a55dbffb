#include "flasher/command_line.h"

#include <cstring>

namespace flasher {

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

// --each and --watch are for every unit: a port or a serial would pick one.
Action station_for_one_unit(CommandLine& command)
{
    command.option = command.each ? "--each" : "--watch";
    return Action::bad_combination;
}

// Takes one option, and its value when it has one, into command. Returns
// Action::run while the parse goes on, else the action it ends with.
Action take_option(Option option, const char* value, CommandLine& command)
{
    switch (option) {
    // Help, version and the listing need nothing more.
    case Option::help:
        return Action::help;
    case Option::version:
        return Action::version;
    case Option::list:
        return Action::list;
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
        if (command.count == 0)
            return Action::bad_count;
        break;
    case Option::strict:
        command.strict = true;
        break;
    case Option::report:
        command.report = value;
        break;
    case Option::metrics:
        command.metrics = value;
        break;
    case Option::service:
        command.service = true;
        break;
    }
    if (command.each && command.watch)
        return Action::each_and_watch;
    if ((command.each || command.watch) && command.port)
        return station_for_one_unit(command);
    return Action::run;
}

// The leading options, from argv[i] on; i ends at the first word that is not
// one. Returns Action::run when they allow a run, else the action they end
// with, `option` naming the option at fault.
Action take_options(int argc, char** argv, int& i, CommandLine& command)
{
    for (; i < argc && is_option(argv[i]); ++i) {
        command.option = argv[i];
        const OptionRow* row = find_option(argv[i]);
        if (!row)
            return Action::unknown_option;
        const char* value = nullptr;
        if (!row->value.empty()) {
            if (i + 1 >= argc)
                return Action::missing_value;
            value = argv[++i];
        }
        if (const Action action = take_option(row->option, value, command); action != Action::run)
            return action;
    }
    if (command.count != 0 && !command.watch) {
        command.option = "--count";
        return Action::count_alone;
    }
    // The figures are a station's: a single run has none to keep.
    if (command.metrics && !command.each && !command.watch) {
        command.option = "--metrics";
        return Action::metrics_alone;
    }
    if (command.service && !command.watch) {
        command.option = "--service";
        return Action::service_alone;
    }
    return Action::run;
}

// The run's own words from argv[command.word_index]: IMAGE or erase, then
// [all] [SERIAL].
void take_words(int argc, char** argv, CommandLine& command)
{
    const int i = command.word_index;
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
    if ((command.each || command.watch) && command.serial)
        command.action = station_for_one_unit(command);
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv)
{
    CommandLine command;
    int i = 1;
    if (const Action action = take_options(argc, argv, i, command); action != Action::run) {
        command.action = action;
        return command;
    }
    command.option = nullptr;
    command.word_index = i;
    // No word after the options: the usage lines, and for a station what it lacks.
    if (i < argc) {
        take_words(argc, argv, command);
    } else if (command.each || command.watch) {
        command.option = command.each ? "--each" : "--watch";
        command.action = Action::station_alone;
    }
    return command;
}

}  // namespace flasher
