#include "station/live_view.h"

#include "flasher/run_lines.h"
#include "station/spawn.h"
#include "station/terminal.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace station {

namespace {

using Clock = std::chrono::steady_clock;

// At most about ten redraws a second.
constexpr std::chrono::milliseconds redraw_every{100};
// The longest bar, and the shortest worth drawing.
constexpr int longest_bar = 40;
constexpr int shortest_bar = 5;
// Assumed when the terminal cannot report its width.
constexpr int fallback_columns = 80;

struct Unit {
    std::string name;
    std::string state;
    int pages_sent = 0;
    bool shown = true;  // false once removed
};

class LiveView final : public StationOutput {
public:
    explicit LiveView(int pages) : image_pages(pages) { }

    int add_unit(std::string_view name, std::string_view state) override;
    void remove_unit(int unit) override;
    void set_state(int unit, std::string_view state) override;
    void child_line(int unit, std::string_view prefix, std::string_view line, int pages) override;
    void station_line(std::string_view text, flasher::Rank rank) override;
    void tick() override;
    int wait_ms(int wanted_ms) override;
    void end() override;

private:
    int rows_drawn(int columns) const;
    // The units' lines to draw now, with the line that counts those that do not fit.
    std::vector<std::string> unit_lines(TerminalSize size, int columns) const;
    void redraw(bool with_units);

    bool on = true;
    int image_pages = -1;
    std::vector<Unit> units;         // by number; removed ones stay, not shown
    std::string above;               // lines waiting to be printed above the unit lines
    std::vector<std::size_t> drawn;  // the unit lines last drawn, by their widths, above the cursor's line
    bool changed = false;
    Clock::time_point last_redraw{};
};

// The rows that the lines drawn last take now. A terminal narrowed since
// re-wraps each line wider than it has become, as tmux and most emulators do,
// and the view must go up over all of its parts.
int LiveView::rows_drawn(int columns) const
{
    const std::size_t width = static_cast<std::size_t>(columns);
    std::size_t rows = 0;
    for (const std::size_t length : drawn)
        rows += length == 0 ? 1 : (length + width - 1) / width;
    return static_cast<int>(rows);
}

std::vector<std::string> LiveView::unit_lines(TerminalSize size, int columns) const
{
    // The unit lines never scroll the top one off the screen: what does not fit is counted.
    std::vector<const Unit*> shown;
    for (const Unit& unit : units) {
        if (unit.shown)
            shown.push_back(&unit);
    }
    const std::size_t fit = size.rows > 2 ? static_cast<std::size_t>(size.rows - 1) : shown.size();
    std::size_t hidden = 0;
    if (shown.size() > fit && fit > 0) {
        hidden = shown.size() - (fit - 1);
        shown.resize(fit - 1);
    }
    std::vector<std::string> lines;
    for (const Unit* unit : shown)
        lines.push_back(view_unit_line(unit->name, unit->pages_sent, image_pages, unit->state, columns));
    if (hidden > 0)
        lines.push_back(view_unit_line("... and " + std::to_string(hidden) + " more", 0, -1, "", columns));
    return lines;
}

void LiveView::redraw(bool with_units)
{
    const TerminalSize size = terminal_size();
    const int columns = size.columns > 0 ? size.columns : fallback_columns;
    std::string out;
    out.push_back('\r');
    if (const int rows = rows_drawn(columns); rows > 0)
        out.append("\x1b[").append(std::to_string(rows)).append("A");
    // Each line above clears the unit line it is written over; a long one may wrap, as any line.
    std::string_view waiting = above;
    while (!waiting.empty()) {
        const std::size_t newline = waiting.find('\n');
        out.append("\x1b[2K").append(waiting.substr(0, newline)).push_back('\n');
        waiting.remove_prefix(newline == std::string_view::npos ? waiting.size() : newline + 1);
    }
    drawn.clear();
    for (const std::string& line : with_units ? unit_lines(size, columns) : std::vector<std::string>{}) {
        out.append("\x1b[2K").append(line).push_back('\n');
        drawn.push_back(line.size());
    }
    out.append("\x1b[J");
    write_whole(out);
    above.clear();
    changed = false;
    last_redraw = Clock::now();
}

int LiveView::add_unit(std::string_view name, std::string_view state)
{
    units.push_back({.name = std::string(name), .state = std::string(state)});
    changed = true;
    return static_cast<int>(units.size() - 1);
}

void LiveView::remove_unit(int unit)
{
    if (unit < 0)
        return;
    units.at(static_cast<std::size_t>(unit)).shown = false;
    changed = true;
}

void LiveView::set_state(int unit, std::string_view state)
{
    if (unit < 0)
        return;
    std::string& now = units.at(static_cast<std::size_t>(unit)).state;
    if (now == state)
        return;
    now = state;
    changed = true;
}

void LiveView::child_line(int number, std::string_view prefix, std::string_view line, int pages)
{
    changed = true;
    if (number < 0 || (pages < 0 && line != flasher::run_lines::continuing && line != flasher::run_lines::erased)) {
        above.append(prefix).append(line).push_back('\n');
        return;
    }
    Unit& unit = units.at(static_cast<std::size_t>(number));
    if (pages >= 0) {
        unit.pages_sent = pages;
        unit.state = "flashing";
    } else if (line == flasher::run_lines::continuing) {
        unit.state = "erasing";
    } else if (image_pages < 0) {
        // Erased: the request has returned, but the device erases through the
        // pause that follows: a flash is still erasing until its first page goes out.
        unit.state = "erased";
    }
}

void LiveView::station_line(std::string_view text, flasher::Rank)
{
    above.append(text);
    changed = true;
}

void LiveView::tick()
{
    if (!on)
        return;
    if (terminal_resized())
        changed = true;
    if (changed && Clock::now() - last_redraw >= redraw_every)
        redraw(true);
}

int LiveView::wait_ms(int wanted_ms)
{
    if (!on || !changed)
        return wanted_ms;
    const auto due = std::chrono::ceil<std::chrono::milliseconds>(last_redraw + redraw_every - Clock::now());
    const int until_due = static_cast<int>(std::max<long long>(0, due.count()));
    return wanted_ms < 0 ? until_due : std::min(wanted_ms, until_due);
}

void LiveView::end()
{
    if (!on)
        return;
    redraw(false);
    terminal_restore();
    on = false;
}

}  // namespace

std::string view_unit_line(std::string_view name, int pages_sent, int image_pages, std::string_view state, int columns)
{
    const std::size_t width = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
    std::string line(name);
    if (image_pages >= 0) {
        const std::string count = std::to_string(pages_sent) + "/" + std::to_string(image_pages);
        // "NAME  [BAR] SENT/PAGES  STATE": the bar takes what the rest leaves of the width.
        const long long left =
            static_cast<long long>(width) - static_cast<long long>(name.size() + 5 + count.size() + 2 + state.size());
        const int bar = static_cast<int>(std::min<long long>(longest_bar, left));
        if (bar >= shortest_bar) {
            const int filled = image_pages > 0 ? bar * std::min(pages_sent, image_pages) / image_pages : bar;
            line.append("  [")
                .append(static_cast<std::size_t>(filled), '#')
                .append(static_cast<std::size_t>(bar - filled), '-')
                .append("]");
        }
        line.append(" ").append(count);
    }
    if (!state.empty())
        line.append("  ").append(state);
    if (line.size() > width)
        line.resize(width);
    return line;
}

std::unique_ptr<StationOutput> live_view(int image_pages)
{
    return std::make_unique<LiveView>(image_pages);
}

}  // namespace station
