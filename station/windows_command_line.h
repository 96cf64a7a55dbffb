// The command line that gives a Windows child exactly its arguments.
#pragma once

#include <span>
#include <string>

namespace station {

std::string windows_command_line(std::span<const std::string> arguments);

}  // namespace station
