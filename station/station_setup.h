// What --each and --watch share from their start to their end: the command
// line, the image read once and its copy for the children, the children
// themselves and the output.
#pragma once

#include "flasher/build_values.h"
#include "flasher/command_line.h"
#include "flasher/image.h"
#include "flasher/outcome.h"
#include "flasher/report.h"
#include "station/child_command.h"
#include "station/image_copy.h"
#include "station/metrics.h"
#include "station/output.h"
#include "station/spawn.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace station {

struct StationSetup {
    StationSetup(const flasher::CommandLine& command_line, ChildCommand child_command,
                 const flasher::BuildValues& build, flasher::RunReport& records)
        : command(command_line), child(std::move(child_command)), values(build), report(records)
    {
    }

    // The station's tally of its image, for the records; nullptr for an erase.
    const flasher::ImageTally* recorded_image() const { return command.erase_only ? nullptr : &tally; }

    const flasher::CommandLine& command;
    ChildCommand child;  // what every child runs, read from the command line as the station began
    const flasher::BuildValues& values;
    flasher::RunReport& report;  // the records, when kept
    std::vector<std::uint8_t> image;
    flasher::ImageTally tally;
    ImageCopy copy;
    std::unique_ptr<ChildProcesses> children;  // once begin_station has read the image
    std::unique_ptr<StationOutput> output;     // once open_for_units has opened it
    StationMetrics metrics{output};            // --metrics: the figures, once begin_station has started them
};

// The start of either station, before it searches for units: the image read
// and tallied once, the interrupts watched, the children's set made, the
// first metrics file written.
// Says why and returns false when the station cannot go on.
bool begin_station(StationSetup& setup);

// Once the station has units to flash: the image copy the children flash,
// what they are given in their environment, then `greeting` (when not empty),
// then the output. Says why and returns false when the copy cannot be made.
bool open_for_units(StationSetup& setup, std::string_view greeting);

// The end of either station: the image copy removed, the last metrics file
// written, then `summary` says the station's last lines and gives the exit
// status, then the output is ended.
// Returns that status, and whether an interrupt came.
flasher::Outcome end_station(StationSetup& setup, const std::function<int()>& summary);

}  // namespace station
