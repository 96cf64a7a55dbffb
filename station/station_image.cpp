#include "station/station_image.h"

#include "flasher/report.h"
#include "flasher/requests.h"

#include <algorithm>

namespace station {

bool read_station_image(const flasher::CommandLine& command, std::vector<std::uint8_t>& bytes,
                        flasher::ImageTally& tally, const flasher::RunReport& report)
{
    if (command.erase_only)
        return true;
    if (!flasher::read_image(command.image_path, command.strict, bytes))
        return false;
    // The records and the metrics name the image by its digest.
    if (report.keeps_records() || command.metrics) {
        tally.digest = platform::start_sha256();
        flasher::tally_image(bytes, tally);
    }
    return true;
}

int image_pages(const flasher::CommandLine& command, const std::vector<std::uint8_t>& bytes)
{
    if (command.erase_only)
        return -1;
    const std::size_t pages = bytes.size() > flasher::image_header_size
                                  ? (bytes.size() - flasher::image_header_size) / flasher::page_size
                                  : 0;
    return static_cast<int>(std::min<std::size_t>(pages, flasher::max_pages));
}

}  // namespace station
