#include "app/dispatch.h"

#include "app/service.h"
#include "flasher/command_line.h"
#include "flasher/help.h"
#include "flasher/listing.h"
#include "flasher/report.h"
#include "flasher/run.h"
#include "flasher/say.h"
#include "flasher/station_run.h"
#include "platform/error_text.h"
#include "platform/interrupt.h"
#include "station/each.h"
#include "station/watch.h"

#include <cstdio>
#include <cstdlib>

namespace app {

namespace {

// A command line the parser refused: why, and the usage lines where they help.
int refuse(const flasher::CommandLine& command, const char* program)
{
    switch (command.action) {
    case flasher::Action::usage:
        // Options and nothing after them; without any, the usage lines alone, as always.
        flasher::say_usage(program, command.word_index > 1);
        break;
    case flasher::Action::station_alone:
        flasher::say("%s needs an image or erase after the options\n", command.option);
        flasher::say_usage(program, true);
        break;
    case flasher::Action::unknown_option:
        flasher::say("unknown option %s\n", command.option);
        flasher::say_usage(program, true);
        break;
    case flasher::Action::missing_value:
        flasher::say("option %s needs a value\n", command.option);
        flasher::say_usage(program, true);
        break;
    case flasher::Action::bad_combination:
        if (command.each)
            flasher::say("--each flashes every attached unit: it takes no --port and no serial\n");
        else
            flasher::say("--watch flashes every unit as it is attached: it takes no --port and no serial\n");
        break;
    case flasher::Action::each_and_watch:
        flasher::say("choose one of --each and --watch\n");
        break;
    case flasher::Action::count_alone:
        flasher::say("--count needs --watch\n");
        break;
    case flasher::Action::metrics_alone:
        flasher::say("--metrics needs --each or --watch\n");
        break;
    case flasher::Action::bad_count:
        flasher::say("option --count needs a number of units, at least 1\n");
        flasher::say_usage(program, true);
        break;
    case flasher::Action::service_alone:
        flasher::say("--service needs --watch\n");
        break;
    case flasher::Action::help:
    case flasher::Action::version:
    case flasher::Action::list:
    case flasher::Action::run:
        break;
    }
    return 1;
}

// What a command line that asks for no run gets: help, the version, the
// listing, or its refusal. Returns the exit status.
int answer(const flasher::CommandLine& command, const char* program, const flasher::BuildValues& values)
{
    switch (command.action) {
    case flasher::Action::help:
        flasher::print_help(program, values);
        return 0;
    case flasher::Action::version:
        flasher::print_version(values);
        return 0;
    case flasher::Action::list:
        return flasher::print_listing();
    case flasher::Action::usage:
    case flasher::Action::station_alone:
    case flasher::Action::unknown_option:
    case flasher::Action::missing_value:
    case flasher::Action::bad_combination:
    case flasher::Action::each_and_watch:
    case flasher::Action::count_alone:
    case flasher::Action::bad_count:
    case flasher::Action::metrics_alone:
    case flasher::Action::service_alone:
    case flasher::Action::run:
        break;
    }
    return refuse(command, program);
}

// One unit's run, or the station the command line asks for, with the report
// it keeps, made here and handed down.
flasher::Outcome run_with_report(const flasher::CommandLine& command, int argc, char** argv,
                                 const flasher::BuildValues& values)
{
    const bool station = command.each || command.watch;
    if (station)
        flasher::rank_failures();
    flasher::RunReport report;
    // Before the image and any search: a run whose record cannot be kept is not begun.
    if (command.report && !report.open(command.report))
        return {.status = 1};
    if (const flasher::StationHandOver hand_over = flasher::station_hand_over(); hand_over.by_station && !station) {
        // The unit is flashed to its end and its record kept even if the station dies meanwhile.
        platform::ignore_broken_pipe();
        // The station converts its children's lines for its own reader, with its own.
        platform::write_error_text_unconverted();
        if (hand_over.report && !command.report)
            report.for_station(hand_over.report, hand_over.image);
    }
    if (command.each)
        return station::run_each(command, argc, argv, values, report);
    if (command.watch)
        return station::run_watch(command, argc, argv, values, report);
    return flasher::run_unit(command, values, report).outcome();
}

}  // namespace

flasher::Outcome run_program(int argc, char** argv, const flasher::BuildValues& values)
{
    const char* program = argc > 0 && argv[0] ? argv[0] : "";
    const flasher::CommandLine command = flasher::parse_command_line(argc, argv);
    if (command.action != flasher::Action::run)
        return {.status = answer(command, program, values)};
    if (command.service)
        return run_as_service([&] { return run_with_report(command, argc, argv, values); });
    return run_with_report(command, argc, argv, values);
}

void end_interrupted_program()
{
    std::fflush(stderr);
    std::_Exit(platform::raise_interrupt_again());
}

}  // namespace app
