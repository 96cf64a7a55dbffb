#include "station/hand_over.h"

#include "flasher/say.h"

#include <cstdlib>

namespace station {

namespace {

const char* non_empty(const char* value)
{
    return value && *value ? value : nullptr;
}

}  // namespace

StationHandOver station_hand_over()
{
    StationHandOver hand_over;
    hand_over.by_station = non_empty(std::getenv(station_child_variable)) != nullptr;
    if (!hand_over.by_station)
        return hand_over;
    hand_over.report = non_empty(std::getenv(station_report_variable));
    hand_over.image = non_empty(std::getenv(station_image_variable));
    return hand_over;
}

void say_record_to_station(bool written)
{
    const std::string_view line = written ? record_written_line : record_not_written_line;
    flasher::say("%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace station
