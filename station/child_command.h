// What a unit's child is started with: its command line and its environment.
#pragma once

#include "flasher/command_line.h"
#include "flasher/report.h"
#include "station/image_copy.h"
#include "usb/usb.h"

#include <string>
#include <vector>

namespace station {

// The command every child of a station runs, read from the station's own
// command line once, as the station starts; nothing after that reads argv.
struct ChildCommand {
    std::string program;             // the file every child runs, as find_own_program found it
    std::string started_as;          // the station's argv[0], which every child is given as its own
    bool strict = false;             // --strict, which every child is given too
    std::vector<std::string> words;  // from the image (or erase) to the end of the command line
};

// Before anything could change the folder or PATH the program's name is found
// by: the words are copied, and then the file every child runs is found.
ChildCommand read_child_command(const flasher::CommandLine& command, int argc, char** argv);

// This same program at the unit's port, with the rest of the station's command
// line; the image is the station's copy, when there is one.
std::vector<std::string> child_command_line(const ChildCommand& child, const usb::UsbUnit& unit,
                                            const ImageCopy& image);

// What every child is given in its environment before it starts: that a
// station started it, and where its record goes (station/hand_over.h).
void hand_over_to_children(const flasher::CommandLine& command, const flasher::RunReport& report);

}  // namespace station
