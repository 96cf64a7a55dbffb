#include "station/station.h"

#include "flasher/image.h"
#include "flasher/interrupted_run.h"
#include "flasher/listing.h"
#include "flasher/report.h"
#include "flasher/say.h"
#include "flasher/search.h"
#include "platform/interrupt.h"
#include "station/live_view.h"
#include "station/relay.h"
#include "station/unit_runs.h"
#include "usb/usb.h"

#include <cstdio>
#include <string>
#include <vector>

Outcome run_station(const CommandLine& command, int argc, char** argv, const BuildValues& values)
{
    // Before anything else: the file every child runs is the one running now.
    find_own_program(argc > 0 ? argv[0] : nullptr);
    // The image is read once, here: every child flashes these bytes, and the
    // records name them.
    std::vector<std::uint8_t> image;
    ImageTally tally;
    if (!read_station_image(command, image, tally))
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
        write_record(search_record, values);
        say_interrupted_run({}, command.erase_only);
        return {.status = 1, .interrupted = true};
    }
    if (found != Attempt::found) {
        search_record.last_line = values.give_up_message;
        write_record(search_record, values);
        say_ranked(Rank::error, values.give_up_message);
        return {.status = 1};
    }
    ImageCopy copy;
    if (!command.erase_only && !make_image_copy(image, copy))
        return {.status = 1};

    // One child per ready unit, in the order of the listing.
    const bool live = view_begin(image_pages(command, image));
    std::vector<Child> children;
    std::vector<std::vector<std::string>> commands;
    for (const UsbUnit& unit : units) {
        if (!usb_ready(unit))
            continue;
        Child& child = children.emplace_back();
        child.prefix.append("[").append(unit_name(unit)).append("] ");
        if (live)
            child.view_unit = view_add(unit_name(unit), "searching");
        commands.push_back(child_command(unit, command, argc, argv, copy));
    }
    std::fflush(stderr);
    hand_over_to_children(command);
    start_children(children, commands);
    do {
        // With the live view, each unit line shows how its run ended as soon as it has.
        for (const Child& child : children) {
            if (live && child.ending != Ending::running && (child.process < 0 || child.output_ended))
                view_set_state(child.view_unit, ending_text(child));
        }
        view_tick();
    } while (follow_children(children, view_wait_ms(-1)));
    remove_image_copy(copy);

    bool all_done = true;
    auto child = children.begin();
    for (const UsbUnit& unit : units) {
        const Child* ran = usb_ready(unit) ? &*child++ : nullptr;
        const std::string ending = ran ? ending_text(*ran) : "failed: " + state_text(unit);
        const bool recorded = record_result(unit, ran, ending, command, recorded_image, values);
        all_done = all_done && ending == "done" && recorded;
        say_result(unit, ending, ran ? ran->view_unit : -1);
    }
    view_end();
    std::fflush(stderr);
    return {.status = all_done ? 0 : 1, .interrupted = interrupted()};
}
