/*
 * Both entry points load the script into the scripted transport, then run the program inside the
 * calling process; one returns a trace of it, the other ends the process as the run ended.
 */
#include "tests/support/driver_harness.h"

#include "app/dispatch.h"
#include "platform/interrupt.h"
#include "tests/support/argv.h"
#include "tests/support/capture.h"
#include "tests/support/scripted_usb.h"

#include <cstdlib>

RunTrace run_driver(const std::vector<std::string>& arguments, const flasher::BuildValues& values, UsbScript script)
{
    reset_usb(std::move(script));
    Argv argv = program_argv(arguments);
    RunTrace trace;
    flasher::Outcome outcome;
    trace.out = capture_stdout(
        [&] { trace.err = capture_stderr([&] { outcome = app::run_program(argv.argc(), argv.argv(), values); }); });
    // The next run in this process starts with no interrupt caught.
    platform::stop_watching_interrupts();
    trace.interrupted = outcome.interrupted;
    // An interrupted run has no exit status of its own, so it gets -1, as the oracle's stop gives.
    trace.status = outcome.interrupted ? -1 : outcome.status;
    trace.log = usb_log();
    return trace;
}

void run_driver_to_the_end(const std::vector<std::string>& arguments, const flasher::BuildValues& values,
                           UsbScript script)
{
    reset_usb(std::move(script));
    Argv argv = program_argv(arguments);
    const flasher::Outcome outcome = app::run_program(argv.argc(), argv.argv(), values);
    std::fflush(stdout);
    std::fflush(stderr);
    if (outcome.interrupted)
        app::end_interrupted_program();
    // _Exit need not write out what stdio still buffers, hence the two flushes above.
    std::_Exit(outcome.status);
}
