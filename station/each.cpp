#include "station/each.h"

#include "flasher/interrupted_run.h"
#include "flasher/listing.h"
#include "flasher/report.h"
#include "flasher/run_lines.h"
#include "flasher/say.h"
#include "flasher/search.h"
#include "station/child_command.h"
#include "station/record_room.h"
#include "station/relay.h"
#include "station/station_setup.h"
#include "station/unit_ending.h"
#include "station/unit_name.h"
#include "usb/usb.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace station {

namespace {

// The units as --list finds them, with the run's retries while none is
// attached. When none is found, or an interrupt ends the search, its record
// and its line, as a run that was searching gives them.
flasher::Attempt find_units(const StationSetup& setup, std::vector<usb::UsbUnit>& units)
{
    const flasher::CommandLine& command = setup.command;
    flasher::RunRecord record = flasher::record_of(command, setup.recorded_image());
    const flasher::Attempt found = flasher::search(setup.values, [&] {
        units = flasher::list_units();
        return units.empty() ? flasher::Attempt::missed : flasher::Attempt::found;
    });
    if (found == flasher::Attempt::found)
        return found;
    if (found == flasher::Attempt::interrupted) {
        const std::string line = flasher::interrupted_line({}, command.erase_only);
        record.result = flasher::RunResult::interrupted;
        record.last_line = line;
        setup.report.write(record, setup.values);
        flasher::say(line);
        return found;
    }
    record.last_line = setup.values.give_up_message;
    setup.report.write(record, setup.values);
    flasher::say_ranked(flasher::Rank::error, setup.values.give_up_message);
    return found;
}

// One child per ready unit, in the order of the listing, each with its unit
// line; those whose records could not be kept are not started.
std::vector<Child> start_runs(StationSetup& setup, const std::vector<usb::UsbUnit>& units)
{
    std::vector<Child> children;
    std::vector<std::vector<std::string>> commands;
    // Every record in flight has its room: those the station writes at the
    // end for the units it gives no run, and one for each child started.
    int kept = static_cast<int>(
        std::count_if(units.begin(), units.end(), [](const usb::UsbUnit& unit) { return !usb::usb_ready(unit); }));
    for (const usb::UsbUnit& unit : units) {
        if (!usb::usb_ready(unit))
            continue;
        Child& child = children.emplace_back();
        child.prefix = unit_prefix(unit);
        child.view_unit = setup.output->add_unit(unit_name(unit), searching_state);
        commands.push_back(child_command_line(setup.child, unit, setup.copy));
        if (!records_kept(setup, kept + 1))
            refuse_unrecorded(setup, child);
        else
            ++kept;
    }
    std::fflush(stderr);
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (!children[i].finished)
            start_children(*setup.children, std::span(&children[i], 1), {commands[i]});
    }
    // The units given no run have failed already; those that started run.
    setup.metrics.units_started(static_cast<int>(
        std::count_if(children.begin(), children.end(), [](const Child& child) { return child.process >= 0; })));
    for (std::size_t unready = units.size() - children.size(); unready > 0; --unready)
        setup.metrics.unit_ended(flasher::RunResult::failed, -1);
    return children;
}

// Until every run has ended and all it printed has been relayed.
void follow_runs(StationSetup& setup, std::vector<Child>& children)
{
    std::vector<bool> counted(children.size(), false);
    do {
        // Each unit line shows how its run ended as soon as it has, and the metrics count it.
        for (std::size_t i = 0; i < children.size(); ++i) {
            const Child& child = children[i];
            if (!child.finished)
                continue;
            const UnitEnding ending = ending_of(child);
            setup.output->set_state(child.view_unit, ending_text(ending));
            if (!counted[i])
                setup.metrics.unit_ended(ending.result, child.process >= 0 ? seconds_since(child.started) : -1);
            counted[i] = true;
        }
        setup.output->tick();
    } while (follow_children(*setup.children, *setup.output, children, setup.output->wait_ms(-1)));
}

// Every unit's record and result line, in the order of the listing; returns the exit status.
int say_results(const StationSetup& setup, const std::vector<usb::UsbUnit>& units, const std::vector<Child>& children)
{
    bool all_done = true;
    auto child = children.begin();
    for (const usb::UsbUnit& unit : units) {
        const Child* ran = usb::usb_ready(unit) ? &*child++ : nullptr;
        const UnitEnding end = end_unit(setup, unit, ran, ran ? ran->view_unit : -1);
        all_done = all_done && end.result == flasher::RunResult::done && end.recorded;
    }
    // Once, after the lines of the units that need a driver: what to do.
    if (std::any_of(units.begin(), units.end(), usb::usb_needs_driver))
        setup.output->station_line(std::string(flasher::run_lines::not_bound_hint) + "\n", flasher::Rank::ordinary);
    return all_done ? 0 : 1;
}

}  // namespace

flasher::Outcome run_each(const flasher::CommandLine& command, int argc, char** argv,
                          const flasher::BuildValues& values, flasher::RunReport& report)
{
    // Before anything else: argv read once, and the file every child runs is the one running now.
    StationSetup setup(command, read_child_command(command, argc, argv), values, report);
    if (!begin_station(setup))
        return {.status = 1};
    std::vector<usb::UsbUnit> units;
    if (const flasher::Attempt found = find_units(setup, units); found != flasher::Attempt::found)
        return {.status = 1, .interrupted = found == flasher::Attempt::interrupted};
    if (!open_for_units(setup, {}))
        return {.status = 1};
    std::vector<Child> children = start_runs(setup, units);
    follow_runs(setup, children);
    return end_station(setup, [&] { return say_results(setup, units, children); });
}

}  // namespace station
