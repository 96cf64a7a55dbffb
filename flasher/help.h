// What the program prints about itself: the usage lines, --help and --version.
#pragma once

#include "flasher/build_values.h"

// The two usage lines on standard error, each with the program's name; when
// the command line held options, a last line that points to --help.
void say_usage(const char* program, bool after_options);

// The usage lines, every option and where the manual is, on standard output.
void print_help(const char* program, const BuildValues& values);

// The program's name and version, then the USB library's, on standard output.
void print_version(const BuildValues& values);
