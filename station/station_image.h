// The image as a station reads it: once, for every child and every record.
#pragma once

#include "flasher/command_line.h"
#include "flasher/image.h"
#include "flasher/report.h"

#include <cstdint>
#include <vector>

namespace station {

// Reads and checks the image once, as a run would (erase: nothing to read),
// and, when reporting, tallies it for the records. Says why and returns false
// when it cannot.
bool read_station_image(const flasher::CommandLine& command, std::vector<std::uint8_t>& bytes,
                        flasher::ImageTally& tally, const flasher::RunReport& report);

// The pages each run sends of this image, for the live view's bars; -1 for erase only.
int image_pages(const flasher::CommandLine& command, const std::vector<std::uint8_t>& bytes);

}  // namespace station
