#include "station/watch.h"

#include "flasher/image.h"
#include "flasher/listing.h"
#include "flasher/report.h"
#include "flasher/say.h"
#include "platform/interrupt.h"
#include "platform/pause.h"
#include "station/output.h"
#include "station/relay.h"
#include "station/unit_runs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A unit is taken within this long of appearing: the attached units are looked at this often.
constexpr std::chrono::milliseconds look_every{1000};
// A unit not ready this long after it appeared is said to be waiting, once.
constexpr std::chrono::milliseconds waiting_after{2000};

// One attachment of a unit, from the look that first found it until a look no
// longer finds it and its run, if any, has ended.
struct Attached {
    UsbUnit unit;  // as the last look found it
    Clock::time_point appeared;
    int child = -1;      // its run among the children; -1 while it has none
    bool ended = false;  // its run has ended and its result line is out
    bool said_waiting = false;
    bool listed = true;  // the last look found it
    int view_unit = -1;  // its unit line in the live view, once it has one
};

struct Totals {
    int done = 0;
    int failed = 0;
    int interrupted = 0;
};

struct Station {
    const CommandLine& command;
    int argc;
    char** argv;
    const BuildValues& values;
    RunReport& report;
    ImageCopy image;
    ChildProcesses& processes;
    StationOutput* output = nullptr;   // once the station's opening is said
    const ImageTally* recorded_image;  // for the records; nullptr for an erase
    bool all_recorded = true;          // every record written
    std::vector<Attached> units;
    std::vector<Child> children;
    Totals totals;
};

bool running(const Attached& attached)
{
    return attached.child >= 0 && !attached.ended;
}

void take(Station& station, Attached& attached)
{
    Child& child = station.children.emplace_back();
    child.prefix.append("[").append(unit_name(attached.unit)).append("] ");
    attached.child = static_cast<int>(station.children.size() - 1);
    if (attached.view_unit < 0)
        attached.view_unit = station.output->add_unit(unit_name(attached.unit), "searching");
    else
        station.output->set_state(attached.view_unit, "searching");
    child.view_unit = attached.view_unit;
    std::fflush(stderr);
    start_children(station.processes, std::span(&child, 1),
                   {child_command(attached.unit, station.command, station.argc, station.argv, station.image)});
}

// One look at the attached units: new ones that are ready are taken, those
// not ready are watched until they are, and those gone are forgotten once
// their runs have ended. Units taken are not opened again (list_usb).
void look(Station& station)
{
    std::vector<UsbUnit> taken;
    for (const Attached& attached : station.units) {
        if (attached.child >= 0)
            taken.push_back(attached.unit);
    }
    const std::vector<UsbUnit> listed = list_units(taken);
    const Clock::time_point now = Clock::now();
    for (Attached& attached : station.units)
        attached.listed = false;
    for (const UsbUnit& unit : listed) {
        auto same = std::find_if(station.units.begin(), station.units.end(), [&](const Attached& attached) {
            return find_unit(std::span(&attached.unit, 1), unit) != nullptr;
        });
        if (same == station.units.end()) {
            station.units.push_back({.unit = unit, .appeared = now});
            same = station.units.end() - 1;
        }
        Attached& attached = *same;
        attached.listed = true;
        if (attached.child >= 0)
            continue;
        attached.unit = unit;
        if (usb_ready(unit) && !interrupted()) {
            take(station, attached);
        } else if (!usb_ready(unit) && !attached.said_waiting && now - attached.appeared >= waiting_after) {
            station.output->station_line(unit_name(unit) + ": waiting: " + state_text(unit) + "\n", Rank::ordinary);
            attached.view_unit = station.output->add_unit(unit_name(unit), "waiting: " + state_text(unit));
            attached.said_waiting = true;
        }
    }
    std::erase_if(station.units, [&](const Attached& attached) {
        const bool gone = !attached.listed && !running(attached);
        if (gone)
            station.output->remove_unit(attached.view_unit);
        return gone;
    });
}

// The result line of every run that has ended since the last time, as soon as
// all it printed has been relayed.
void say_results(Station& station)
{
    for (Attached& attached : station.units) {
        if (!running(attached))
            continue;
        const Child& child = station.children[static_cast<std::size_t>(attached.child)];
        if (child.ending == Ending::running || (child.process >= 0 && !child.output_ended))
            continue;
        attached.ended = true;
        const std::string ending = ending_text(child);
        if (child.ending == Ending::done)
            ++station.totals.done;
        else if (child.ending == Ending::interrupted)
            ++station.totals.interrupted;
        else
            ++station.totals.failed;
        station.all_recorded = record_result(attached.unit, &child, ending, station.command, station.recorded_image,
                                             station.values, station.report) &&
                               station.all_recorded;
        say_result(*station.output, attached.unit, ending, attached.view_unit);
    }
}

// No further unit is taken: told to stop, or --count's units are done.
bool stopping(const Station& station)
{
    return interrupted() || (station.command.count > 0 && station.totals.done >= station.command.count);
}

bool any_running(const Station& station)
{
    return std::any_of(station.units.begin(), station.units.end(),
                       [&](const Attached& attached) { return running(attached); });
}

}  // namespace

Outcome run_watch(const CommandLine& command, int argc, char** argv, const BuildValues& values, RunReport& report)
{
    // Before anything else: the file every child runs is the one running now.
    const std::string own_program = find_own_program(argc > 0 ? argv[0] : nullptr);
    std::vector<std::uint8_t> bytes;
    ImageTally tally;
    if (!read_station_image(command, bytes, tally, report))
        return {.status = 1};
    watch_interrupts();
    ChildProcesses processes(own_program);
    Station station{.command = command,
                    .argc = argc,
                    .argv = argv,
                    .values = values,
                    .report = report,
                    .image = {},
                    .processes = processes,
                    .recorded_image = command.erase_only ? nullptr : &tally,
                    .units = {},
                    .children = {},
                    .totals = {}};
    if (!command.erase_only && !make_image_copy(bytes, station.image))
        return {.status = 1};
    hand_over_to_children(command, report);
    say("waiting for units; Ctrl-C stops\n");
    const std::unique_ptr<StationOutput> output = open_station_output(image_pages(command, bytes));
    station.output = output.get();

    Clock::time_point next_look = Clock::now();
    for (;;) {
        // The runs that ended are counted before anything else: once the count
        // is reached, or an interrupt came, no look takes another unit.
        say_results(station);
        if (!stopping(station) && Clock::now() >= next_look) {
            look(station);
            next_look = Clock::now() + look_every;
            // A unit whose run could not be started has its result at once.
            say_results(station);
        }
        output->tick();
        const bool busy = any_running(station);
        const bool ending = stopping(station);
        if (ending && !busy)
            break;
        // Rounded up: a wait that ends before the look is due would only wait again, at once.
        const auto until_look = std::chrono::ceil<std::chrono::milliseconds>(next_look - Clock::now());
        const int wait_ms = output->wait_ms(ending ? -1 : static_cast<int>(std::max<long long>(0, until_look.count())));
        // Idle, the station sleeps until the next look, or until an interrupt ends the sleep.
        if (busy)
            follow_children(station.processes, *output, station.children, wait_ms);
        else
            pause_for(std::chrono::milliseconds(wait_ms));
    }
    remove_image_copy(station.image);
    output->station_line(std::to_string(station.totals.done) + " done, " + std::to_string(station.totals.failed) +
                             " failed, " + std::to_string(station.totals.interrupted) + " interrupted\n",
                         Rank::ordinary);
    output->end();
    std::fflush(stderr);
    return {.status = station.all_recorded ? 0 : 1, .interrupted = interrupted()};
}
