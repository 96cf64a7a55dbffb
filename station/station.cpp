#include "station/station.h"

#include "flasher/image.h"
#include "flasher/interrupted_run.h"
#include "flasher/listing.h"
#include "flasher/report.h"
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
    // Each run writes its own record.
    if (command.report)
        words.insert(words.end(), {"--report", command.report});
    for (int i = command.word_index; i < argc; ++i)
        words.emplace_back(argv[i]);
    return words;
}

// A child whose unit is done but whose record could not be written ends with
// that line alone: its unit is done, the station's status is still 1.
bool done_unrecorded(const Child& child)
{
    return child.ending == Ending::failed && reporting() && child.last_line + "\n" == report_write_failure();
}

std::string ending_text(const Child& child)
{
    if (done_unrecorded(child))
        return "done";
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

// The record of a unit that got no run of its own, or whose run could not
// write one (it was started but ended by a signal it could not catch).
bool needs_record(const UsbUnit& unit, const Child* child)
{
    return !usb_ready(unit) || child->process < 0 || child->ending == Ending::signalled;
}

RunResult result_of(const Child* child)
{
    return child && child->ending == Ending::interrupted ? RunResult::interrupted : RunResult::failed;
}

} // namespace

int run_station(const CommandLine& command, int argc, char** argv, const BuildValues& values)
{
    // The station's one copy of the image, hashed once for the records it writes itself.
    ImageTally tally;
    if (!command.erase_only) {
        ImageHeader header{};
        if (reporting())
            tally.digest = start_sha256();
        const File image = open_image(command.image_path, command.strict, header, &tally);
        if (!image)
            return 1;
        // A pipe is left alone: its bytes are the children's to read.
        if (reporting() && tally.regular)
            read_rest(image.get(), tally);
    }
    // Only now, as for a single run: until the image is open a signal ends the
    // program as it always did (flasher/run.cpp).
    watch_interrupts();

    RunRecord record{.search_started = std::chrono::steady_clock::now(),
                     .erase_only = command.erase_only,
                     .erase_all = command.erase_all,
                     .image_path = command.image_path,
                     .image = &tally};
    // The units as --list finds them, with the run's retries while none is attached.
    std::vector<UsbUnit> units;
    const Attempt found = search(values, [&] {
        units = list_units();
        return units.empty() ? Attempt::missed : Attempt::found;
    });
    if (found == Attempt::interrupted) {
        const std::string line = interrupted_line({}, command.erase_only);
        record.result = RunResult::interrupted;
        record.last_line = line;
        write_record(record, values);
        end_interrupted_run({}, command.erase_only);
    }
    if (found != Attempt::found) {
        record.last_line = values.give_up_message;
        write_record(record, values);
        say(values.give_up_message);
        return 1;
    }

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
        const Child* ran = usb_ready(unit) ? &*child++ : nullptr;
        const std::string ending = ran ? ending_text(*ran) : "failed: " + state_text(unit);
        all_done = all_done && ending == "done" && !(ran && done_unrecorded(*ran));
        if (reporting() && needs_record(unit, ran)) {
            // The message is the summary's, without its "failed: ".
            const std::string line = ending.rfind("failed: ", 0) == 0 ? ending.substr(8)
                                     : ran && ran->process < 0 ? interrupted_line({}, command.erase_only)
                                                               : ending;
            record.unit = &unit;
            record.result = result_of(ran);
            record.last_line = line;
            all_done = write_record(record, values) && all_done;
        }
        say("%s: %s\n", unit_name(unit).c_str(), ending.c_str());
    }
    if (interrupted()) {
        std::fflush(stderr);
        end_as_interrupted();
    }
    return all_done ? 0 : 1;
}
