// Opening the image file and the checks made before the device is touched.
#pragma once

#include "flasher/requests.h"

#include <cstdio>
#include <cstdint>
#include <memory>
#include <vector>

struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// Opens the image and reads its header. Fails, with its line printed, when the
// image cannot be flashed whole (with strict: when it is not exactly a header,
// whole pages and an optional trailer), so that the device is never touched for it.
File open_image(const char* path, bool strict, ImageHeader& header);

// The whole image, read once, with open_image's refusals and lines; a pipe
// larger than the device takes is refused here too ("firmware too large"),
// before any unit is touched. For the station, whose children all flash these bytes.
bool read_image(const char* path, bool strict, std::vector<std::uint8_t>& bytes);
