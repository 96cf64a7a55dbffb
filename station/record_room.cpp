/*
 * Asks the report for room before a run starts and, when refused, turns the child into one that
 * failed without running.
 */
#include "station/record_room.h"

namespace station {

bool records_kept(const StationSetup& setup, int in_flight)
{
    const flasher::CommandLine& command = setup.command;
    // An erase has no image, so null is passed.
    return setup.report.reserve(in_flight, command.erase_only ? nullptr : command.image_path, setup.values);
}

void refuse_unrecorded(const StationSetup& setup, Child& child)
{
    child.ending = ChildEnding::failed;
    child.finished = true;
    child.last_line = setup.report.not_written_text();
    child.record = ChildRecord::not_written;
}

}  // namespace station
