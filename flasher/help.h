// What the program prints about itself: the usage lines, --help and --version.
#pragma once

#include "flasher/build_values.h"

#include <array>
#include <string_view>

namespace flasher {

// The stations' forms, which --help shows under the usage lines, each behind
// the program's name; the usage lines show only the forms for one unit.
inline constexpr std::array<std::string_view, 2> station_forms = {
    "--each [--strict] [--report FILE] [--metrics FILE] signed_firmware.bin|erase [all]",
    "--watch [--strict] [--count N] [--report FILE] [--metrics FILE] [--service] signed_firmware.bin|erase [all]",
};

// The two usage lines on standard error, each with the program's name; when
// the command line held options, a last line that points to --help.
void say_usage(const char* program, bool after_options);

// The usage lines, the stations' forms, every option and where the manual is,
// on standard output.
void print_help(const char* program, const BuildValues& values);

// The program's name and version, then the USB library's, on standard output.
void print_version(const BuildValues& values);

}  // namespace flasher
