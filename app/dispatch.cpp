#include "app/dispatch.h"

#include "app/service.h"
#include "flasher/command_line.h"
#include "flasher/help.h"
#include "flasher/listing.h"
#include "flasher/report.h"
#include "flasher/run.h"
#include "flasher/say.h"
#include "platform/error_text.h"
#include "platform/interrupt.h"
#include "station/each.h"
#include "station/hand_over.h"
#include "station/watch.h"

#include <cstdio>
#include <cstdlib>

namespace app {

using flasher::Action;
using flasher::BuildValues;
using flasher::CommandLine;
using flasher::Outcome;
using flasher::parse_command_line;
using flasher::print_help;
using flasher::print_listing;
using flasher::print_version;
using flasher::rank_failures;
using flasher::run_unit;
using flasher::RunReport;
using flasher::say;
using flasher::say_usage;
using platform::ignore_broken_pipe;
using platform::raise_interrupt_again;
using platform::write_error_text_unconverted;
using station::run_each;
using station::run_watch;
using station::say_record_to_station;
using station::station_hand_over;
using station::StationHandOver;

namespace {

// A command line the parser refused: why, and the usage lines where they help.
int refuse(const CommandLine& command, const char* program)
{
    switch (command.action) {
    case Action::usage:
        // Options and nothing after them; without any, the usage lines alone, as always.
        say_usage(program, command.word_index > 1);
        break;
    case Action::station_alone:
        say("%s needs an image or erase after the options\n", command.option);
        say_usage(program, true);
        break;
    case Action::unknown_option:
        say("unknown option %s\n", command.option);
        say_usage(program, true);
        break;
    case Action::missing_value:
        say("option %s needs a value\n", command.option);
        say_usage(program, true);
        break;
    case Action::bad_combination:
        if (command.each)
            say("--each flashes every attached unit: it takes no --port and no serial\n");
        else
            say("--watch flashes every unit as it is attached: it takes no --port and no serial\n");
        break;
    case Action::each_and_watch:
        say("choose one of --each and --watch\n");
        break;
    case Action::count_alone:
        say("--count needs --watch\n");
        break;
    case Action::metrics_alone:
        say("--metrics needs --each or --watch\n");
        break;
    case Action::bad_count:
        say("option --count needs a number of units, at least 1\n");
        say_usage(program, true);
        break;
    case Action::service_alone:
        say("--service needs --watch\n");
        break;
    case Action::help:
    case Action::version:
    case Action::list:
    case Action::run:
        break;
    }
    return 1;
}

// What a command line that asks for no run gets: help, the version, the
// listing, or its refusal. Returns the exit status.
int answer(const CommandLine& command, const char* program, const BuildValues& values)
{
    switch (command.action) {
    case Action::help:
        print_help(program, values);
        return 0;
    case Action::version:
        print_version(values);
        return 0;
    case Action::list:
        return print_listing();
    case Action::usage:
    case Action::station_alone:
    case Action::unknown_option:
    case Action::missing_value:
    case Action::bad_combination:
    case Action::each_and_watch:
    case Action::count_alone:
    case Action::bad_count:
    case Action::metrics_alone:
    case Action::service_alone:
    case Action::run:
        break;
    }
    return refuse(command, program);
}

// One unit's run, or the station the command line asks for, with the report
// it keeps, made here and handed down.
Outcome run_with_report(const CommandLine& command, int argc, char** argv, const BuildValues& values)
{
    const bool station = command.each || command.watch;
    if (station)
        rank_failures();
    RunReport report;
    // Before the image and any search: a run whose record cannot be kept is not begun.
    if (command.report && !report.open(command.report))
        return {.status = 1};
    if (const StationHandOver hand_over = station_hand_over(); hand_over.by_station && !station) {
        // The unit is flashed to its end and its record kept even if the station dies meanwhile.
        ignore_broken_pipe();
        // The station converts its children's lines for its own reader, with its own.
        write_error_text_unconverted();
        // The run's record goes to the station's report, naming the image as
        // the station was given it; the station set aside its room, and makes
        // a record of its own only for a run that says it wrote none. A run
        // sent to a unit it could not open names the unit's place, as the
        // station's record would.
        if (hand_over.report && !command.report)
            report.use_handed(
                {.path = hand_over.report, .image_name = hand_over.image, .tell_written = say_record_to_station});
    }
    if (command.each)
        return run_each(command, argc, argv, values, report);
    if (command.watch)
        return run_watch(command, argc, argv, values, report);
    return run_unit(command, values, report).outcome();
}

}  // namespace

Outcome run_program(int argc, char** argv, const BuildValues& values)
{
    const char* program = argc > 0 && argv[0] ? argv[0] : "";
    const CommandLine command = parse_command_line(argc, argv);
    if (command.action != Action::run)
        return {.status = answer(command, program, values)};
    if (command.service)
        return run_as_service([&] { return run_with_report(command, argc, argv, values); });
    return run_with_report(command, argc, argv, values);
}

void end_interrupted_program()
{
    std::fflush(stderr);
    std::_Exit(raise_interrupt_again());
}

}  // namespace app
