#include "station/watch.h"

#include "flasher/listing.h"
#include "flasher/run_lines.h"
#include "flasher/say.h"
#include "platform/interrupt.h"
#include "platform/pause.h"
#include "station/child_command.h"
#include "station/record_room.h"
#include "station/relay.h"
#include "station/station_setup.h"
#include "station/unit_ending.h"
#include "station/unit_name.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace station {

namespace {

using Clock = std::chrono::steady_clock;

// A unit is taken within this long of appearing: the attached units are polled this often.
constexpr std::chrono::milliseconds poll_every{1000};
// A unit not ready this long after it appeared is said to be waiting, once.
constexpr std::chrono::milliseconds waiting_after{2000};

// One attachment of a unit, from the poll that first found it until a poll no
// longer finds it and its run, if any, has ended.
struct Attached {
    usb::UsbUnit unit;  // as the last poll found it
    Clock::time_point appeared;
    int child = -1;      // its run among the children; -1 while it has none
    bool ended = false;  // its run has ended and its result line is out
    bool said_waiting = false;
    bool said_no_room = false;  // said to wait until its record can be kept
    bool listed = true;         // the last poll found it
    int view_unit = -1;         // its unit line in the output, once it has one
};

// What --watch holds beyond what both stations do: the units attached, their
// runs, and the count of how those ended.
struct WatchStation {
    explicit WatchStation(StationSetup& shared) : setup(shared) { }

    StationSetup& setup;
    bool all_recorded = true;  // every record written
    std::vector<Attached> units;
    std::vector<Child> children;
    EndedUnits totals;
};

bool running(const Attached& attached)
{
    return attached.child >= 0 && !attached.ended;
}

void take(WatchStation& station, Attached& attached)
{
    StationSetup& setup = station.setup;
    Child& child = station.children.emplace_back();
    child.prefix = unit_prefix(attached.unit);
    attached.child = static_cast<int>(station.children.size() - 1);
    if (attached.view_unit < 0)
        attached.view_unit = setup.output->add_unit(unit_name(attached.unit), searching_state);
    else
        setup.output->set_state(attached.view_unit, searching_state);
    child.view_unit = attached.view_unit;
    std::fflush(stderr);
    start_children(*setup.children, std::span(&child, 1), {child_command_line(setup.child, attached.unit, setup.copy)});
    setup.metrics.units_started(child.process >= 0 ? 1 : 0);
}

// The entry of a unit a poll found: the one it had, or a new one from now.
Attached& entry_of(WatchStation& station, const usb::UsbUnit& unit, Clock::time_point now)
{
    auto same = std::find_if(station.units.begin(), station.units.end(), [&](const Attached& attached) {
        return usb::find_unit(std::span(&attached.unit, 1), unit) != nullptr;
    });
    if (same != station.units.end())
        return *same;
    return station.units.emplace_back(Attached{.unit = unit, .appeared = now});
}

int in_flight(const WatchStation& station)
{
    return static_cast<int>(std::count_if(station.units.begin(), station.units.end(), running));
}

// A ready unit whose record could not be kept waits, said once at the
// station's error rank, until a later poll finds the room for it.
void wait_for_room(WatchStation& station, Attached& attached)
{
    if (attached.said_no_room)
        return;
    StationOutput& output = *station.setup.output;
    const std::string state = waiting_state(station.setup.report.not_written_text());
    output.station_line(unit_name(attached.unit) + ": " + state + "\n", flasher::Rank::error);
    if (attached.view_unit < 0)
        attached.view_unit = output.add_unit(unit_name(attached.unit), state);
    else
        output.set_state(attached.view_unit, state);
    attached.said_no_room = true;
}

// A unit a poll found that has no run yet: taken when it is ready and its
// record can be kept, said to be waiting when it has not been ready for a
// while, or at once when its record cannot be kept.
void poll_one(WatchStation& station, Attached& attached, const usb::UsbUnit& unit, Clock::time_point now)
{
    attached.unit = unit;
    if (usb::usb_ready(unit) && !platform::interrupted()) {
        if (records_kept(station.setup, in_flight(station) + 1))
            take(station, attached);
        else
            wait_for_room(station, attached);
    } else if (!usb::usb_ready(unit) && !attached.said_waiting && now - attached.appeared >= waiting_after) {
        StationOutput& output = *station.setup.output;
        const std::string state = waiting_state(flasher::state_text(unit));
        output.station_line(unit_name(unit) + ": " + state + "\n", flasher::Rank::ordinary);
        if (usb::usb_needs_driver(unit))
            output.station_line(std::string(flasher::run_lines::not_bound_hint) + "\n", flasher::Rank::ordinary);
        attached.view_unit = output.add_unit(unit_name(unit), state);
        attached.said_waiting = true;
    }
}

// One poll of the attached units: new ones that are ready are taken, those
// not ready are watched until they are, and those gone are forgotten once
// their runs have ended. Units taken are not opened again (list_usb).
void poll_units(WatchStation& station)
{
    std::vector<usb::UsbUnit> taken;
    for (const Attached& attached : station.units) {
        if (attached.child >= 0)
            taken.push_back(attached.unit);
    }
    const std::vector<usb::UsbUnit> listed = flasher::list_units(taken);
    const Clock::time_point now = Clock::now();
    for (Attached& attached : station.units)
        attached.listed = false;
    for (const usb::UsbUnit& unit : listed) {
        Attached& attached = entry_of(station, unit, now);
        attached.listed = true;
        if (attached.child < 0)
            poll_one(station, attached, unit, now);
    }
    std::erase_if(station.units, [&](const Attached& attached) {
        const bool gone = !attached.listed && !running(attached);
        if (gone)
            station.setup.output->remove_unit(attached.view_unit);
        return gone;
    });
    // Waiting, for the metrics: every unit attached that has no run. A unit
    // the station holds back for any reason of its own is one too.
    station.setup.metrics.set_waiting(static_cast<int>(std::count_if(
        station.units.begin(), station.units.end(), [](const Attached& attached) { return attached.child < 0; })));
}

// The record and result line of every run that has ended since the last
// time, as soon as all it printed has been relayed.
void say_results(WatchStation& station)
{
    for (Attached& attached : station.units) {
        if (!running(attached))
            continue;
        const Child& child = station.children[static_cast<std::size_t>(attached.child)];
        if (!child.finished)
            continue;
        attached.ended = true;
        // The file shows the end before the result line says it.
        station.setup.metrics.unit_ended(ending_of(child).result,
                                         child.process >= 0 ? seconds_since(child.started) : -1);
        const UnitEnding end = end_unit(station.setup, attached.unit, &child, attached.view_unit);
        station.totals.add(end.result);
        station.all_recorded = end.recorded && station.all_recorded;
    }
}

// No further unit is taken: an interrupt came, or --count's units are done.
bool stopping(const WatchStation& station)
{
    const int count = station.setup.command.count;
    return platform::interrupted() || (count > 0 && station.totals.done >= count);
}

bool any_running(const WatchStation& station)
{
    return std::any_of(station.units.begin(), station.units.end(),
                       [&](const Attached& attached) { return running(attached); });
}

// The milliseconds until `when`, rounded up: a wait that ends before it would
// only wait again, at once.
int ms_until(Clock::time_point when)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

// Polls the units once a poll is due, and follows the runs, until no unit
// is to be taken and every run has ended.
void watch_units(WatchStation& station)
{
    StationSetup& setup = station.setup;
    Clock::time_point next_poll = Clock::now();
    for (;;) {
        // The runs that ended are counted before anything else: once the count
        // is reached, or an interrupt came, no poll takes another unit.
        say_results(station);
        if (!stopping(station) && Clock::now() >= next_poll) {
            poll_units(station);
            next_poll = Clock::now() + poll_every;
            // A unit whose run could not be started has its result at once.
            say_results(station);
        }
        setup.output->tick();
        const bool busy = any_running(station);
        const bool ending = stopping(station);
        if (ending && !busy)
            return;
        const int wait_ms = setup.output->wait_ms(ending ? -1 : ms_until(next_poll));
        // Idle, the station sleeps until the next poll, or until an interrupt ends the sleep.
        if (busy)
            follow_children(*setup.children, *setup.output, station.children, wait_ms);
        else
            platform::pause_for(std::chrono::milliseconds(wait_ms));
    }
}

}  // namespace

flasher::Outcome run_watch(const flasher::CommandLine& command, int argc, char** argv,
                           const flasher::BuildValues& values, flasher::RunReport& report)
{
    // Before anything else: argv read once, and the file every child runs is the one running now.
    StationSetup setup(command, read_child_command(command, argc, argv), values, report);
    if (!begin_station(setup) || !open_for_units(setup, "waiting for units; Ctrl-C stops\n"))
        return {.status = 1};
    WatchStation station(setup);
    watch_units(station);
    return end_station(setup, [&] {
        const EndedUnits& totals = station.totals;
        setup.output->station_line(std::to_string(totals.done) + " done, " + std::to_string(totals.failed) +
                                       " failed, " + std::to_string(totals.interrupted) + " interrupted\n",
                                   flasher::Rank::ordinary);
        return station.all_recorded ? 0 : 1;
    });
}

}  // namespace station
