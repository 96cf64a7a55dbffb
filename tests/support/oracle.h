// The oracle: what a run must print, return and send, worked out from the
// arguments, the image and the device's script alone. The tests on every
// transport and the fuzzer hold their runs against it. Plain C++ only, so that
// tests built for Windows can use it too.
#pragma once

#include "flasher/build_values.h"
#include "tests/support/image.h"
#include "tests/support/usb_log.h"
#include "tests/support/usb_script.h"

#include <string>
#include <vector>

// What a run did, or must do.
struct RunTrace {
    int status = -1;  // -1 when a signal ends the run, or when the oracle cannot work it out
    int signal = 0;   // the signal that ends the run, else 0
    // A run in the tests' own process: an interrupt stopped it, and the
    // program's top would raise the interrupt again (status -1 then).
    bool interrupted = false;
    std::string out;
    std::string err;
    Log log;
};

// args come after the program's name, which is "flasher". image is the content
// of the file that args name, a regular file, or nullptr when there is no such
// file; it is not looked at when erasing. Options are worked out too; a run
// with --each is worked out only up to its refusals, as each unit's run is a
// run of its own (status -1 past them).
RunTrace expected_run(const std::vector<std::string>& args, const Bytes* image, const flasher::BuildValues& values,
                      const UsbScript& script = {});

// Pieces of what a run prints, for tests that spell it out.
// The usage lines and the help of the program started as `program`.
std::string usage_text(const std::string& program);
// The usage lines after a command line that held options: they end with the pointer to --help.
std::string usage_after_options_text(const std::string& program);
std::string help_text(const std::string& program, const flasher::BuildValues& values);
std::string page_line(unsigned page);
// text, count times over.
std::string times(int count, const std::string& text);
