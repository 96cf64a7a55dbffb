#include "tests/support/driver_harness.h"

#include "flasher/run.h"
#include "tests/support/argv.h"
#include "tests/support/capture.h"
#include "tests/support/scripted_usb.h"

Outcome run_driver(const std::vector<std::string>& arguments, const BuildValues& values, UsbScript script)
{
    reset_usb(std::move(script));
    Argv argv = program_argv(arguments);
    Outcome outcome;
    outcome.err = capture_stderr([&] { outcome.status = run_flasher(argv.argc(), argv.argv(), values); });
    outcome.log = usb_log();
    return outcome;
}
