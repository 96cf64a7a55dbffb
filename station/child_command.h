// What a unit's child is started with: its command line and its environment.
#pragma once

#include "flasher/command_line.h"
#include "flasher/report.h"
#include "station/image_copy.h"
#include "usb/usb.h"

#include <string>
#include <vector>

// This same program at the unit's port, with the rest of the station's command
// line; the image is the station's copy, when there is one.
std::vector<std::string> child_command(const UsbUnit& unit, const CommandLine& command, int argc, char** argv,
                                       const ImageCopy& image);

// What every child is given in its environment before it starts: that a
// station started it, and where its record goes (flasher/station_run.h).
void hand_over_to_children(const CommandLine& command, const RunReport& report);
