#include "driver_harness.h"

#include "capture.h"
#include "flasher/run.h"

Outcome run_driver(const std::vector<std::string>& arguments, const BuildValues& values, UsbScript script)
{
    reset_usb(std::move(script));
    std::vector<std::string> args{"flasher"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    Outcome outcome;
    outcome.err = capture_stderr([&] { outcome.status = run_flasher(static_cast<int>(args.size()), argv.data(), values); });
    outcome.log = usb_log();
    return outcome;
}
