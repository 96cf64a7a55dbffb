#include "station/child_command.h"

#include "flasher/report.h"
#include "station/hand_over.h"
#include "station/spawn.h"

namespace station {

using flasher::CommandLine;
using flasher::RunReport;
using usb::UsbUnit;

ChildCommand read_child_command(const CommandLine& command, int argc, char** argv)
{
    const char* started_as = argc > 0 ? argv[0] : nullptr;
    ChildCommand child;
    child.started_as = started_as ? started_as : "";
    child.strict = command.strict;
    for (int i = command.word_index; i < argc; ++i)
        child.words.emplace_back(argv[i]);
    child.program = find_own_program(started_as);
    return child;
}

std::vector<std::string> child_command_line(const ChildCommand& child, const UsbUnit& unit, const ImageCopy& image)
{
    std::vector<std::string> words{child.started_as, "--port", unit.location.data()};
    if (child.strict)
        words.emplace_back("--strict");
    for (std::size_t i = 0; i < child.words.size(); ++i)
        words.push_back(i == 0 && !image.path.empty() ? image.path : child.words[i]);
    return words;
}

void hand_over_to_children(const CommandLine& command, const RunReport& report)
{
    hand_to_children(station_child_variable, "1");
    hand_to_children(station_report_variable, report.keeps_records() ? report.path() : "");
    hand_to_children(station_image_variable, command.image_path ? command.image_path : "");
}

}  // namespace station
