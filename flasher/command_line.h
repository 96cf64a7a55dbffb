// PROGRAM IMAGE [all] [SERIAL]  or  PROGRAM erase [all] [SERIAL]
#pragma once

struct CommandLine {
    bool erase_only = false;            // argument 1 is exactly "erase"
    bool erase_all = false;             // argument 2 is exactly "all"
    const char* image_path = nullptr;   // argument 1 when flashing
    const char* serial = nullptr;       // nullptr: any unit; "" is a serial too
};

// Needs argc >= 2; the caller prints the usage lines otherwise.
CommandLine parse_command_line(int argc, char** argv);
