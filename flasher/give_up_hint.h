// The line that follows the give-up line of a search that found no unit: the
// likeliest cause the command line or the attached units show, and where to look.
#pragma once

#include "flasher/command_line.h"

#include <string>

namespace flasher {

// The hint, a whole line, or empty when nothing points to a cause. May ask the
// USB back-end what is attached; writes to no unit.
std::string give_up_hint(const CommandLine& command);

}  // namespace flasher
