#include "flasher/station.h"

#include "flasher/image.h"
#include "flasher/interrupt.h"
#include "flasher/listing.h"
#include "flasher/pause.h"
#include "flasher/run.h"
#include "flasher/say.h"
#include "flasher/spawn.h"
#include "usb/usb.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A child that never ends a line still gets its output relayed, this much at a time.
constexpr std::size_t longest_line = 4096;

void relay_line(Child& child, std::string_view line)
{
    // A Windows child ends its lines with "\r\n": the return belongs to the ending.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    child.last_line = line;
    std::string text;
    text.reserve(child.prefix.size() + line.size() + 1);
    text.append(child.prefix).append(line).push_back('\n');
    write_whole(text);
}

// The units as --list finds them, with the run's retries while none is attached.
std::vector<UsbUnit> find_units(const BuildValues& values)
{
    for (int attempt = 0; attempt < search_attempts && !interrupted(); ++attempt) {
        if (std::vector<UsbUnit> units = list_units(); !units.empty())
            return units;
        say(values.retry_message);
        pause_for(search_pause);
    }
    return {};
}

// The unit as its lines and its summary name it: "LOCATION SERIAL", or "LOCATION".
std::string unit_name(const UsbUnit& unit)
{
    std::string name = unit.location.data();
    if (unit.serial[0] != '\0')
        name.append(" ").append(unit.serial.data());
    return name;
}

// This same program at the unit's port, with the rest of the station's command line.
std::vector<std::string> child_command(const UsbUnit& unit, const CommandLine& line, int argc, char** argv)
{
    std::vector<std::string> command{argv[0], "--port", unit.location.data()};
    if (line.strict)
        command.emplace_back("--strict");
    for (int i = line.first_word; i < argc; ++i)
        command.emplace_back(argv[i]);
    return command;
}

std::string ending_text(const Child& child)
{
    switch (child.ending) {
    case Ending::done:
        return "done";
    case Ending::interrupted:
        return "interrupted";
    case Ending::signalled:
        return "failed: ended by signal " + std::to_string(child.number);
    case Ending::failed:
    case Ending::running:
        break;
    }
    if (child.last_line.empty())
        return "failed: ended with status " + std::to_string(child.number);
    return "failed: " + child.last_line;
}

} // namespace

void relay_output(Child& child, std::string_view output)
{
    while (!output.empty()) {
        const std::size_t newline = output.find('\n');
        const std::size_t room = longest_line - std::min(longest_line, child.partial.size());
        if (newline == std::string_view::npos && output.size() < room) {
            child.partial.append(output);
            return;
        }
        const std::size_t taken = std::min(newline, room);
        if (child.partial.empty()) {
            relay_line(child, output.substr(0, taken));
        } else {
            child.partial.append(output.substr(0, taken));
            relay_line(child, child.partial);
            child.partial.clear();
        }
        output.remove_prefix(taken == newline ? taken + 1 : taken);
    }
}

void end_output(Child& child)
{
    if (!child.partial.empty())
        relay_line(child, child.partial);
    child.partial.clear();
}

// The quoting Windows programs undo when they split their command line: a word
// with a space, a tab or a quote goes in quotes, its quotes escaped with a
// backslash, and the backslashes before a quote or the closing quote doubled.
std::string windows_command_line(std::span<const std::string> arguments)
{
    std::string text;
    for (const std::string& argument : arguments) {
        if (!text.empty())
            text += ' ';
        if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
            text += argument;
            continue;
        }
        text += '"';
        std::size_t backslashes = 0;
        for (const char c : argument) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
            backslashes = 0;
            text += c;
        }
        text.append(2 * backslashes, '\\');
        text += '"';
    }
    return text;
}

int run_station(const CommandLine& line, int argc, char** argv, const BuildValues& values)
{
    if (!line.erase_only) {
        ImageHeader header{};
        if (!open_image(line.image_path, line.strict, header))
            return 1;
    }
    // Only now, as for a single run: until the image is open a signal ends the
    // program as it always did.
    watch_interrupts();

    const std::vector<UsbUnit> units = find_units(values);
    if (units.empty() && interrupted())
        end_interrupted_searching();
    if (units.empty()) {
        say(values.give_up_message);
        return 1;
    }

    // One child per ready unit, in the order of the listing.
    std::vector<Child> children;
    std::vector<std::vector<std::string>> commands;
    for (const UsbUnit& unit : units) {
        if (!unit.ready)
            continue;
        children.emplace_back().prefix.append("[").append(unit_name(unit)).append("] ");
        commands.push_back(child_command(unit, line, argc, argv));
    }
    std::fflush(stderr);
    run_children(children, commands);

    bool all_done = true;
    auto child = children.begin();
    for (const UsbUnit& unit : units) {
        const std::string ending = unit.ready ? ending_text(*child++) : std::string("failed: ") + unit.state.data();
        all_done = all_done && ending == "done";
        say("%s: %s\n", unit_name(unit).c_str(), ending.c_str());
    }
    if (interrupted()) {
        std::fflush(stderr);
        end_interrupted();
    }
    return all_done ? 0 : 1;
}
