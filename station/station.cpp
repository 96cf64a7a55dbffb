#include "station/station.h"

#include "flasher/image.h"
#include "flasher/listing.h"
#include "flasher/say.h"
#include "flasher/search.h"
#include "platform/interrupt.h"
#include "station/relay.h"
#include "usb/usb.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The unit as its lines and its summary name it: "LOCATION SERIAL", or "LOCATION".
std::string unit_name(const UsbUnit& unit)
{
    std::string name = unit.location.data();
    if (unit.serial[0] != '\0')
        name.append(" ").append(unit.serial.data());
    return name;
}

// This same program at the unit's port, with the rest of the station's command line.
std::vector<std::string> child_command(const UsbUnit& unit, const CommandLine& command, int argc, char** argv)
{
    std::vector<std::string> words{argv[0], "--port", unit.location.data()};
    if (command.strict)
        words.emplace_back("--strict");
    for (int i = command.word_index; i < argc; ++i)
        words.emplace_back(argv[i]);
    return words;
}

std::string ending_text(const Child& child)
{
    switch (child.ending) {
    case Ending::done:
        return "done";
    case Ending::interrupted:
        return "interrupted";
    case Ending::signalled:
        return "failed: ended by signal " + std::to_string(child.code);
    case Ending::failed:
    case Ending::running:
        break;
    }
    if (child.last_line.empty())
        return "failed: ended with status " + std::to_string(child.code);
    return "failed: " + child.last_line;
}

} // namespace

int run_station(const CommandLine& command, int argc, char** argv, const BuildValues& values)
{
    if (!command.erase_only) {
        ImageHeader header{};
        if (!open_image(command.image_path, command.strict, header))
            return 1;
    }
    // Only now, as for a single run: until the image is open a signal ends the
    // program as it always did.
    watch_interrupts();

    // The units as --list finds them, with the run's retries while none is attached.
    std::vector<UsbUnit> units;
    const Attempt found = search(values, [&] {
        units = list_units();
        return units.empty() ? Attempt::missed : Attempt::found;
    });
    if (found != Attempt::found)
        return 1;

    // One child per ready unit, in the order of the listing.
    std::vector<Child> children;
    std::vector<std::vector<std::string>> commands;
    for (const UsbUnit& unit : units) {
        if (!usb_ready(unit))
            continue;
        children.emplace_back().prefix.append("[").append(unit_name(unit)).append("] ");
        commands.push_back(child_command(unit, command, argc, argv));
    }
    std::fflush(stderr);
    run_children(children, commands);

    bool all_done = true;
    auto child = children.begin();
    for (const UsbUnit& unit : units) {
        const std::string ending = usb_ready(unit) ? ending_text(*child++) : "failed: " + state_text(unit);
        all_done = all_done && ending == "done";
        say("%s: %s\n", unit_name(unit).c_str(), ending.c_str());
    }
    if (interrupted()) {
        std::fflush(stderr);
        end_as_interrupted();
    }
    return all_done ? 0 : 1;
}
