#include "app/dispatch.h"

#include "flasher/command_line.h"
#include "flasher/help.h"
#include "flasher/listing.h"
#include "flasher/report.h"
#include "flasher/run.h"
#include "flasher/say.h"
#include "flasher/station_run.h"
#include "platform/interrupt.h"
#include "station/station.h"
#include "station/watch.h"

#include <cstdio>
#include <cstdlib>

Outcome run_program(int argc, char** argv, const BuildValues& values)
{
    const char* program = argc > 0 && argv[0] ? argv[0] : "";
    const CommandLine command = parse_command_line(argc, argv);
    switch (command.action) {
    case Action::usage:
        // Options and nothing after them; without any, the usage lines alone, as always.
        say_usage(program, command.word_index > 1);
        return {.status = 1};
    case Action::unknown_option:
        say("unknown option %s\n", command.option);
        say_usage(program, true);
        return {.status = 1};
    case Action::missing_value:
        say("option %s needs a value\n", command.option);
        say_usage(program, true);
        return {.status = 1};
    case Action::bad_combination:
        if (command.each)
            say("--each flashes every attached unit: it takes no --port and no serial\n");
        else
            say("--watch flashes every unit as it is attached: it takes no --port and no serial\n");
        return {.status = 1};
    case Action::each_and_watch:
        say("choose one of --each and --watch\n");
        return {.status = 1};
    case Action::count_alone:
        say("--count needs --watch\n");
        return {.status = 1};
    case Action::bad_count:
        say("option --count needs a number of units, at least 1\n");
        say_usage(program, true);
        return {.status = 1};
    case Action::help:
        print_help(program, values);
        return {.status = 0};
    case Action::version:
        print_version(values);
        return {.status = 0};
    case Action::list:
        return {.status = print_listing()};
    case Action::run:
        break;
    }
    const bool station = command.each || command.watch;
    if (station)
        rank_failures();
    // Before the image and any search: a run whose record cannot be kept is not begun.
    if (command.report && !open_report(command.report))
        return {.status = 1};
    if (const StationHandOver hand_over = station_hand_over(); hand_over.by_station && !station) {
        // The unit is flashed to its end and its record kept even if the station dies meanwhile.
        outlive_the_reader();
        if (hand_over.report && !command.report)
            report_for_station(hand_over.report, hand_over.image);
    }
    if (command.each)
        return run_station(command, argc, argv, values);
    if (command.watch)
        return run_watch(command, argc, argv, values);
    return run_unit(command, values).outcome();
}

void end_interrupted_program()
{
    std::fflush(stderr);
    std::_Exit(raise_interrupt_again());
}
