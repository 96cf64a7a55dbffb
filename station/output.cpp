/*
 * Chooses between the live view and plain lines, and implements the plain ones. PlainLines holds
 * no state: the calls that manage unit lines and redraws do nothing, and each printed line goes
 * straight out.
 */
#include "station/output.h"

#include "station/live_view.h"
#include "station/spawn.h"
#include "station/terminal.h"

#include <string>

namespace station {

namespace {

// Every line as it comes, each written whole.
class PlainLines final : public StationOutput {
public:
    int add_unit(std::string_view, std::string_view) override { return -1; }
    void remove_unit(int) override { }
    void set_state(int, std::string_view) override { }

    // line comes without its newline, so one is added. Prefix, line and newline are joined first
    // and handed over in a single call.
    void child_line(int, std::string_view prefix, std::string_view line, int) override
    {
        std::string text;
        text.reserve(prefix.size() + line.size() + 1);
        text.append(prefix).append(line).push_back('\n');
        write_whole(text);
    }

    void station_line(std::string_view text, flasher::Rank rank) override { flasher::say_ranked(rank, text); }

    void tick() override { }
    // With no redraw ever due, the station's own wait stands, negative values included.
    int wait_ms(int wanted_ms) override { return wanted_ms; }
    void end() override { }
};

}  // namespace

std::unique_ptr<StationOutput> open_station_output(int image_pages)
{
    if (terminal_takes_view())
        return live_view(image_pages);
    return plain_lines();
}

std::unique_ptr<StationOutput> plain_lines()
{
    return std::make_unique<PlainLines>();
}

}  // namespace station
