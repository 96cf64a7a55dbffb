#include "station/unit_runs.h"

#include "flasher/image.h"
#include "flasher/interrupted_run.h"
#include "flasher/report.h"
#include "flasher/requests.h"
#include "flasher/say.h"
#include "flasher/station_run.h"

#include <algorithm>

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
    // Options before word_index are not copied, which is why --strict is added again above. With
    // word_index 3 and argc 5, argv[3] and argv[4] follow, the first replaced by the copy's path
    // if there is one.
    for (int i = command.word_index; i < argc; ++i)
        words.emplace_back(i == command.word_index && !image.path.empty() ? image.path : argv[i]);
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
    // A silent child that exits with 3 gives "failed: ended with status 3".
    if (child.last_line.empty())
        return "failed: ended with status " + std::to_string(child.code);
    return "failed: " + child.last_line;
}

void say_result(StationOutput& output, const UsbUnit& unit, const std::string& ending, int view_unit)
{
    output.set_state(view_unit, ending);
    output.station_line(unit_name(unit) + ": " + ending + "\n",
                        ending.starts_with("failed") ? Rank::warning : Rank::ordinary);
}

void hand_over_to_children(const CommandLine& command, const RunReport& report)
{
    hand_to_children(station_child_variable, "1");
    hand_to_children(station_report_variable, report.on() ? report.path() : "");
    hand_to_children(station_image_variable, command.image_path ? command.image_path : "");
}

int image_pages(const CommandLine& command, const std::vector<std::uint8_t>& bytes)
{
    if (command.erase_only)
        return -1;
    // The size test keeps the unsigned subtraction from wrapping on an image shorter than its
    // header. A trailing part of a page is not counted: two and a half pages after the header give
    // 2.
    const std::size_t pages = bytes.size() > image_header_size ? (bytes.size() - image_header_size) / page_size : 0;
    return static_cast<int>(std::min<std::size_t>(pages, max_pages));
}

bool read_station_image(const CommandLine& command, std::vector<std::uint8_t>& bytes, ImageTally& tally,
                        const RunReport& report)
{
    if (command.erase_only)
        return true;
    if (!read_image(command.image_path, command.strict, bytes))
        return false;
    if (report.on()) {
        tally.digest = start_sha256();
        tally_image(bytes, tally);
    }
    return true;
}

bool record_result(const UsbUnit& unit, const Child* child, const std::string& ending, const CommandLine& command,
                   const ImageTally* image, const BuildValues& values, RunReport& report)
{
    if (!report.on())
        return true;
    // A child that ran its course kept its own record.
    if (child && child->record == ChildRecord::written)
        return true;
    if (child && child->record == ChildRecord::not_written) {
        report.say_not_written();
        return false;
    }
    constexpr std::string_view failed = "failed: ";
    const bool interrupted_run = child && child->ending == Ending::interrupted;
    const bool started = child && child->process >= 0;
    // The message is the run's last line: a failed one's as the result line
    // gives it, an interrupted one's what it said it left the unit holding.
    std::string line;
    if (ending.starts_with(failed))
        line = ending.substr(failed.size()) + "\n";
    else if (interrupted_run)
        line = started ? child->last_line + "\n" : interrupted_line({}, command.erase_only);
    const RunRecord record{.search_started = started ? child->started : std::chrono::steady_clock::now(),
                           .unit = &unit,
                           .erase_only = command.erase_only,
                           .erase_all = command.erase_all,
                           .image_path = command.image_path,
                           .image = image,
                           .result = ending == "done"  ? RunResult::done
                                     : interrupted_run ? RunResult::interrupted
                                                       : RunResult::failed,
                           .last_line = line,
                           .pages = child ? child->pages : 0};
    return report.write(record, values);
}
