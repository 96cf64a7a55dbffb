#include "station/unit_runs.h"

#include "flasher/image.h"
#include "flasher/say.h"

std::string unit_name(const UsbUnit& unit)
{
    std::string name = unit.location.data();
    if (unit.serial[0] != '\0')
        name.append(" ").append(unit.serial.data());
    return name;
}

std::vector<std::string> child_command(const UsbUnit& unit, const CommandLine& command, int argc, char** argv,
                                       const ImageCopy& image)
{
    std::vector<std::string> words{argv[0], "--port", unit.location.data()};
    if (command.strict)
        words.emplace_back("--strict");
    for (int i = command.word_index; i < argc; ++i)
        words.emplace_back(i == command.word_index && !image.folder.empty() ? image.path : argv[i]);
    return words;
}

std::string ending_text(const Child& child)
{
    switch (child.ending) {
    case Ending::done:
        return "done";
    case Ending::interrupted:
        return "interrupted";
    case Ending::signalled:
        return "failed: ended by signal " + std::to_string(child.code);
    case Ending::failed:
    case Ending::running:
        break;
    }
    if (child.last_line.empty())
        return "failed: ended with status " + std::to_string(child.code);
    return "failed: " + child.last_line;
}

void say_result(const UsbUnit& unit, const std::string& ending)
{
    say("%s: %s\n", unit_name(unit).c_str(), ending.c_str());
}

bool read_station_image(const CommandLine& command, std::vector<std::uint8_t>& bytes)
{
    return command.erase_only || read_image(command.image_path, command.strict, bytes);
}
