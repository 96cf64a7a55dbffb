#include "flasher/help.h"

#include "flasher/command_line.h"
#include "flasher/say.h"
#include "flasher/version.h"
#include "usb/usb.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace flasher {

namespace {

// On standard error when the command line cannot be used, on standard output in the help.
constexpr char usage_lines[] = "Usage: %s signed_firmware.bin [all] [serial]\nUsage: %s erase [all] [serial]\n";
// After the usage lines of a command line that held options: the usage lines name none.
constexpr char help_pointer[] = "%s --help lists the options\n";

// Where each option's help starts, counted from the line's start.
constexpr std::size_t help_column = 20;

void print(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// "  -h, --help        print this help and exit", its further lines under the first.
void print_option(const OptionRow& row)
{
    std::string names = "  ";
    if (!row.short_name.empty())
        names.append(row.short_name).append(", ");
    names.append(row.name);
    if (!row.value.empty())
        names.append(" ").append(row.value);
    names.resize(std::max(names.size() + 1, help_column), ' ');
    std::string_view help = row.help;
    for (std::size_t end = help.find('\n'); end != std::string_view::npos; end = help.find('\n')) {
        print(names);
        print(help.substr(0, end + 1));
        names.assign(help_column, ' ');
        help.remove_prefix(end + 1);
    }
    print(names);
    print(help);
    print("\n");
}

}  // namespace

void say_usage(const char* program, bool after_options)
{
    say(usage_lines, program, program);
    if (after_options)
        say(help_pointer, program);
}

void print_help(const char* program, const BuildValues& values)
{
    std::printf(usage_lines, program, program);
    print("Every attached unit, or each as it is attached:\n");
    for (const std::string_view form : station_forms)
        std::printf("  %s %.*s\n", program, static_cast<int>(form.size()), form.data());
    print("Options, before the image or erase:\n");
    for (const OptionRow& row : options)
        print_option(row);
    std::printf("Manual: %.*s\n", static_cast<int>(values.manual.size()), values.manual.data());
}

void print_version(const BuildValues& values)
{
    std::printf("%.*s %s\n", static_cast<int>(values.program.size()), values.program.data(), flasher_version);
    if (const char* library = usb::usb_library_version(); *library != '\0')
        std::printf("%s\n", library);
}

}  // namespace flasher
