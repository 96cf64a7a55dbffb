#include "station/child_command.h"

#include "flasher/report.h"
#include "flasher/station_run.h"
#include "station/spawn.h"

std::vector<std::string> child_command(const UsbUnit& unit, const CommandLine& command, int argc, char** argv,
                                       const ImageCopy& image)
{
    std::vector<std::string> words{argv[0], "--port", unit.location.data()};
    if (command.strict)
        words.emplace_back("--strict");
    for (int i = command.word_index; i < argc; ++i)
        words.emplace_back(i == command.word_index && !image.path.empty() ? image.path : argv[i]);
    return words;
}

void hand_over_to_children(const CommandLine& command, const RunReport& report)
{
    hand_to_children(station_child_variable, "1");
    hand_to_children(station_report_variable, report.on() ? report.path() : "");
    hand_to_children(station_image_variable, command.image_path ? command.image_path : "");
}
