#include "tests/support/driver_harness.h"

#include "app/dispatch.h"
#include "tests/support/argv.h"
#include "tests/support/capture.h"
#include "tests/support/scripted_usb.h"

#include <cstdlib>

Outcome run_driver(const std::vector<std::string>& arguments, const BuildValues& values, UsbScript script)
{
    reset_usb(std::move(script));
    Argv argv = program_argv(arguments);
    Outcome outcome;
    outcome.out = capture_stdout(
        [&] { outcome.err = capture_stderr([&] { outcome.status = run_program(argv.argc(), argv.argv(), values); }); });
    outcome.log = usb_log();
    return outcome;
}

void run_driver_to_the_end(const std::vector<std::string>& arguments, const BuildValues& values, UsbScript script)
{
    reset_usb(std::move(script));
    Argv argv = program_argv(arguments);
    const int status = run_program(argv.argc(), argv.argv(), values);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
