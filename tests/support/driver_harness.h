// The driver run whole over the scripted transport, as main runs it: what it
// printed, what it returned, and the transport's log.
#pragma once

#include "flasher/build_values.h"
#include "tests/support/oracle.h"
#include "tests/support/usb_script.h"

#include <string>
#include <vector>

// args come after the program's name, which is "flasher".
RunTrace run_driver(const std::vector<std::string>& args, const flasher::BuildValues& values, UsbScript script = {});

// The same run, for a death test's child: its lines go where they would, and
// it ends as main ends it: with the run's status, or after an interrupt by
// raising it again. Give the script a log_file to learn what the run sent.
[[noreturn]] void run_driver_to_the_end(const std::vector<std::string>& args, const flasher::BuildValues& values,
                                        UsbScript script);
