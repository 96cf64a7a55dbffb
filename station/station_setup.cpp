#include "station/station_setup.h"

#include "flasher/say.h"
#include "platform/interrupt.h"
#include "station/child_command.h"
#include "station/station_image.h"

#include <cstdio>
#include <string>

namespace station {

bool begin_station(StationSetup& setup)
{
    // The image is read once, here: every child flashes these bytes, and the
    // records name them.
    if (!read_station_image(setup.command, setup.image, setup.tally, setup.report))
        return false;
    // Only now, as for a single run: until the image is open a signal ends the
    // program as it always did (flasher/run.cpp).
    platform::watch_interrupts();
    setup.children = std::make_unique<ChildProcesses>(setup.child.program);
    const flasher::CommandLine& command = setup.command;
    setup.metrics.start(command.metrics, command.erase_only ? nullptr : command.image_path, setup.tally.sha256);
    return true;
}

bool open_for_units(StationSetup& setup, std::string_view greeting)
{
    if (!setup.command.erase_only && !make_image_copy(setup.image, setup.copy))
        return false;
    hand_over_to_children(setup.command, setup.report);
    if (!greeting.empty())
        flasher::say(greeting);
    setup.output = open_station_output(image_pages(setup.command, setup.image));
    return true;
}

flasher::Outcome end_station(StationSetup& setup, const std::function<int()>& summary)
{
    remove_image_copy(setup.copy);
    setup.metrics.end();
    const int status = summary();
    setup.output->end();
    std::fflush(stderr);
    return {.status = status, .interrupted = platform::interrupted()};
}

}  // namespace station
