#include "flasher/command_line.h"

#include <cstring>

CommandLine parse_command_line(int argc, char** argv)
{
    CommandLine line;
    line.erase_only = std::strcmp(argv[1], "erase") == 0;
    if (!line.erase_only)
        line.image_path = argv[1];
    if (argc > 2) {
        line.erase_all = std::strcmp(argv[2], "all") == 0;
        if (!line.erase_all)
            line.serial = argv[2];
        else if (argc > 3)
            line.serial = argv[3];
    }
    return line;
}
