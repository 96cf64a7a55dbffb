#include "station/station.h"

#include "flasher/image.h"
#include "flasher/interrupted_run.h"
#include "flasher/listing.h"
#include "flasher/report.h"
#include "flasher/say.h"
#include "flasher/search.h"
#include "platform/interrupt.h"
#include "station/output.h"
#include "station/relay.h"
#include "station/unit_runs.h"
#include "usb/usb.h"

#include <cstdio>
#include <string>
#include <vector>

Outcome run_station(const CommandLine& command, int argc, char** argv, const BuildValues& values, RunReport& report)
{
    // Before anything else: the file every child runs is the one running now.
    const std::string own_program = find_own_program(argc > 0 ? argv[0] : nullptr);
    // The image is read once, here: every child flashes these bytes, and the
    // records name them.
    std::vector<std::uint8_t> image;
    ImageTally tally;
    if (!read_station_image(command, image, tally, report))
        return {.status = 1};
    const ImageTally* recorded_image = command.erase_only ? nullptr : &tally;
    // Only now, as for a single run: until the image is open a signal ends the
    // program as it always did (flasher/run.cpp).
    watch_interrupts();

    // The units as --list finds them, with the run's retries while none is attached.
    RunRecord search_record{.search_started = std::chrono::steady_clock::now(),
                            .erase_only = command.erase_only,
                            .erase_all = command.erase_all,
                            .image_path = command.image_path,
                            .image = recorded_image};
    std::vector<UsbUnit> units;
    const Attempt found = search(values, [&] {
        units = list_units();
        return units.empty() ? Attempt::missed : Attempt::found;
    });
    if (found == Attempt::interrupted) {
        const std::string line = interrupted_line({}, command.erase_only);
        search_record.result = RunResult::interrupted;
        search_record.last_line = line;
        report.write(search_record, values);
        say_interrupted_run({}, command.erase_only);
        return {.status = 1, .interrupted = true};
    }
    if (found != Attempt::found) {
        search_record.last_line = values.give_up_message;
        report.write(search_record, values);
        say_ranked(Rank::error, values.give_up_message);
        return {.status = 1};
    }
    ImageCopy copy;
    if (!command.erase_only && !make_image_copy(image, copy))
        return {.status = 1};

    // One child per ready unit, in the order of the listing.
    const std::unique_ptr<StationOutput> output = open_station_output(image_pages(command, image));
    std::vector<Child> children;
    std::vector<std::vector<std::string>> commands;
    for (const UsbUnit& unit : units) {
        if (!usb_ready(unit))
            continue;
        Child& child = children.emplace_back();
        child.prefix.append("[").append(unit_name(unit)).append("] ");
        child.view_unit = output->add_unit(unit_name(unit), "searching");
        commands.push_back(child_command(unit, command, argc, argv, copy));
    }
    std::fflush(stderr);
    hand_over_to_children(command, report);
    ChildProcesses processes(own_program);
    start_children(processes, children, commands);
    do {
        // With the live view, each unit line shows how its run ended as soon as it has.
        for (const Child& child : children) {
            if (child.ending != Ending::running && (child.process < 0 || child.output_ended))
                output->set_state(child.view_unit, ending_text(child));
        }
        output->tick();
    } while (follow_children(processes, *output, children, output->wait_ms(-1)));
    remove_image_copy(copy);

    bool all_done = true;
    auto child = children.begin();
    for (const UsbUnit& unit : units) {
        const Child* ran = usb_ready(unit) ? &*child++ : nullptr;
        const std::string ending = ran ? ending_text(*ran) : "failed: " + state_text(unit);
        const bool recorded = record_result(unit, ran, ending, command, recorded_image, values, report);
        all_done = all_done && ending == "done" && recorded;
        say_result(*output, unit, ending, ran ? ran->view_unit : -1);
    }
    output->end();
    std::fflush(stderr);
    return {.status = all_done ? 0 : 1, .interrupted = interrupted()};
}
