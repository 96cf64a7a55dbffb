// PROGRAM [OPTION...] IMAGE [all] [SERIAL]  or  PROGRAM [OPTION...] erase [all] [SERIAL]
// An option is a leading argument that starts with '-' and is longer than one
// character; without options every form means what it always has.
#pragma once

enum class Action {
    usage,           // nothing to flash or erase: the usage lines, status 1
    unknown_option,  // `option` is not one of ours
    missing_value,   // `option` needs a value and none follows
    bad_combination, // `option` cannot go with what came before it
    help,
    version,
    list,
    run,             // flash or erase, on one unit or, with each, on every unit
};

struct CommandLine {
    Action action = Action::usage;
    const char* option = nullptr;       // the option that made the line unusable
    const char* port = nullptr;         // --port: only the unit at this location
    bool strict = false;                // --strict
    bool each = false;                  // --each: every attached unit at once
    int first_word = 1;                 // index in argv of IMAGE or erase
    bool erase_only = false;            // that word is exactly "erase"
    bool erase_all = false;             // the next is exactly "all"
    const char* image_path = nullptr;   // the word when flashing
    const char* serial = nullptr;       // nullptr: any unit; "" is a serial too
};

CommandLine parse_command_line(int argc, char** argv);
