#include "flasher/give_up_hint.h"

#include "flasher/run_lines.h"
#include "usb/usb.h"

namespace flasher {

namespace {

// A word that the parser would have taken as an option, had it come first.
bool looks_like_option(const char* word)
{
    return word[0] == '-' && word[1] != '\0';
}

// A unit the search would take is there, but bound to a driver a run cannot use.
std::string hint_if_not_bound(const CommandLine& command)
{
    if (usb::usb_unit_not_bound(command.serial, command.port))
        return std::string(run_lines::not_bound_hint) + "\n";
    return {};
}

}  // namespace

std::string give_up_hint(const CommandLine& command)
{
    if (command.port)
        return std::string("no unit at ") + command.port + "; --list shows the attached units\n";
    if (!command.serial)
        return hint_if_not_bound(command);
    // An option after IMAGE or erase is the serial, and no unit has it.
    if (looks_like_option(command.serial))
        return std::string(command.serial) + " was taken as the serial; options go before the image or erase\n";
    if (std::string hint = hint_if_not_bound(command); !hint.empty())
        return hint;
    // Units are there, none with this serial: a mistyped or stale serial. A
    // unit that has it but could not be taken is another cause, not this one.
    if (usb::count_usb(nullptr) > 0 && usb::count_usb(command.serial) == 0) {
        if (command.serial[0] == '\0')
            return "no unit with an empty serial; --list shows the attached units\n";
        return std::string("no unit with serial ") + command.serial + "; --list shows the attached units\n";
    }
    return {};
}

}  // namespace flasher
