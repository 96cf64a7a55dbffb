// What --each and --watch share about a unit's run: its name in the lines,
// the child's command line, how it ended, and the image every child flashes.
#pragma once

#include "flasher/build_values.h"
#include "flasher/command_line.h"
#include "flasher/image.h"
#include "flasher/report.h"
#include "flasher/say.h"
#include "station/image_copy.h"
#include "station/output.h"
#include "station/relay.h"
#include "usb/usb.h"

#include <string>
#include <vector>

// The unit as its lines and its result name it: "LOCATION SERIAL", or "LOCATION".
std::string unit_name(const UsbUnit& unit);

// This same program at the unit's port, with the rest of the station's command
// line; the image is the station's copy, when there is one.
std::vector<std::string> child_command(const UsbUnit& unit, const CommandLine& command, int argc, char** argv,
                                       const ImageCopy& image);

// How the child's run ended, as the result line words it: "done", "failed: ...", "interrupted".
std::string ending_text(const Child& child);

// A unit's run has ended: its result line, "NAME: ENDING". Every result line
// of either station is printed here, one unit at a time; view_unit's line (if
// any) shows the ending.
void say_result(StationOutput& output, const UsbUnit& unit, const std::string& ending, int view_unit = -1);

// What every child is told in its environment before it starts: that a
// station started it, and where its record goes (flasher/station_run.h).
void hand_over_to_children(const CommandLine& command, const RunReport& report);

// The pages each run sends of this image, for the live view's bars; -1 for erase only.
int image_pages(const CommandLine& command, const std::vector<std::uint8_t>& bytes);

// Reads and checks the image once, as a run would (erase: nothing to read),
// and, when reporting, tallies it for the records. Says why and returns false
// when it cannot.
bool read_station_image(const CommandLine& command, std::vector<std::uint8_t>& bytes, ImageTally& tally,
                        const RunReport& report);

// The record of a unit's run when reporting, written just before its result
// line: the child's run as the station followed it, or (child nullptr) a unit
// it could give no run. image is the station's tally of its image, nullptr for
// an erase. Returns false when the record could not be written, which is said.
bool record_result(const UsbUnit& unit, const Child* child, const std::string& ending, const CommandLine& command,
                   const ImageTally* image, const BuildValues& values, RunReport& report);
