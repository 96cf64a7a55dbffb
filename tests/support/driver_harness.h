// Runs the driver over the scripted transport, and works out on its own what a
// run must print, return and send: the oracle the tests and the fuzzer share.
#pragma once

#include "flasher/build_values.h"
#include "tests/support/scripted_usb.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;
using Log = std::vector<std::string>;

struct Outcome {
    int status = -1;
    std::string err;
    Log log;
};

// args come after the program's name, which is "flasher".
Outcome run_driver(const std::vector<std::string>& args, const BuildValues& values, UsbScript script = {});

// What the run must do, from the arguments and the image's bytes alone. image
// is the content of the file that args name, or nullptr when there is no such
// file; it is not looked at when erasing.
Outcome expected_run(const std::vector<std::string>& args, const Bytes* image, const BuildValues& values,
                     const UsbScript& script = {});

// Writes bytes to a fresh temporary file and returns its path.
std::string temp_file(const Bytes& bytes);
// Writes bytes to path, made or emptied first, and returns the path.
std::string write_file(const std::filesystem::path& path, const Bytes& bytes);

std::string write_line(unsigned timeout, const Bytes& bytes);
// The writes of a log, in order, and the byte length of each.
Log writes_of(const Log& log);
int write_length(const std::string& write);
std::vector<int> write_lengths(const Log& log);
std::string pause_line(std::chrono::microseconds length);
std::string page_line(unsigned page);
// text, count times over.
std::string times(int count, const std::string& text);
