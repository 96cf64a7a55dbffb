/*
 * Starts a station's children and carries what they print to the station's output, line by line.
 * start_children launches them, follow_children handles one batch of news, and run_children
 * repeats that until there is nothing left to wait for. Output arrives in pieces of any size, so
 * an unfinished line stays in child.partial until its newline, the length limit or the end of the
 * output releases it.
 */
#include "station/relay.h"

#include "flasher/run_lines.h"
#include "station/hand_over.h"
#include "platform/interrupt.h"

#include <algorithm>

namespace station {

using platform::interrupted;
namespace run_lines = flasher::run_lines;

namespace {

// A child that never ends a line still gets its output relayed, this much at a time.
constexpr std::size_t longest_line = 4096;

void relay_line(StationOutput& output, Child& child, std::string_view line)
{
    // A Windows child ends its lines with "\r\n": the return belongs to the ending.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // The child's word on its record is for the station alone.
    if (line == record_written_line || line == record_not_written_line) {
        // Returning here keeps the marker out of the output and out of last_line, which goes on
        // holding the child's last ordinary line.
        child.record = line == record_written_line ? ChildRecord::written : ChildRecord::not_written;
        return;
    }
    child.last_line = line;
    const int pages = run_lines::pages_after(line);
    // A negative count means the line says nothing of pages, so the last known count stays.
    if (pages >= 0)
        child.pages = pages;
    output.child_line(child.view_unit, child.prefix, line, pages);
}

// The child the spawner numbered `process`; nullptr when none is.
Child* child_of_process(std::span<Child> children, int process)
{
    const auto found = std::find_if(children.begin(), children.end(),
                                    [process](const Child& child) { return child.process == process; });
    return found == children.end() ? nullptr : &*found;
}

}  // namespace

void relay_output(StationOutput& out, Child& child, std::string_view output)
{
    while (!output.empty()) {
        const std::size_t newline = output.find('\n');
        // partial stays shorter than longest_line, so space is at least 1 and the loop always
        // advances. With 4,000 characters held and 200 more without a newline, 96 are taken, the
        // full 4,096 are relayed, and the other 104 become the new partial.
        const std::size_t space = longest_line - std::min(longest_line, child.partial.size());
        if (newline == std::string_view::npos && output.size() < space) {
            child.partial.append(output);
            return;
        }
        const std::size_t taken = std::min(newline, space);
        if (child.partial.empty()) {
            relay_line(out, child, output.substr(0, taken));
        } else {
            child.partial.append(output.substr(0, taken));
            relay_line(out, child, child.partial);
            child.partial.clear();
        }
        // The newline is skipped only when the cut fell on it; a cut at the limit drops nothing.
        output.remove_prefix(taken == newline ? taken + 1 : taken);
    }
}

void end_output(StationOutput& output, Child& child)
{
    if (!child.partial.empty())
        relay_line(output, child, child.partial);
    child.partial.clear();
}

// commands[i] belongs to children[i], so there must be at least as many commands as children.
void start_children(ChildProcesses& processes, std::span<Child> children,
                    const std::vector<std::vector<std::string>>& commands)
{
    for (std::size_t i = 0; i < children.size(); ++i) {
        Child& child = children[i];
        // Asked before each start: an interrupt midway marks the rest finished, though they never
        // ran.
        if (interrupted()) {
            child.ending = ChildEnding::interrupted;
            child.finished = true;
            continue;
        }
        child.started = std::chrono::steady_clock::now();
        child.process = processes.start(commands[i], child.last_line);
        if (child.process < 0) {
            child.ending = ChildEnding::failed;
            child.finished = true;
        }
    }
}

bool follow_children(ChildProcesses& processes, StationOutput& output, std::span<Child> children, int timeout_ms)
{
    std::vector<ChildNews> news;
    if (!processes.wait(timeout_ms, news))
        return false;
    for (ChildNews& item : news) {
        Child* child = child_of_process(children, item.child);
        if (!child)
            continue;
        // Output comes before its end within one item, or end_output would flush partial before
        // the last piece had joined it.
        if (!item.output.empty())
            relay_output(output, *child, item.output);
        if (item.output_ended) {
            end_output(output, *child);
            child->output_ended = true;
        }
        if (item.ending != ChildEnding::running) {
            child->ending = item.ending;
            child->code = item.code;
        }
        // Worked out from the child's stored fields, not from this item, because the exit and the
        // end of output may come in separate news, in either order. A child that has exited with
        // output still to read is not finished yet.
        child->finished = child->ending != ChildEnding::running && child->output_ended;
    }
    return true;
}

void run_children(ChildProcesses& processes, StationOutput& output, std::span<Child> children,
                  const std::vector<std::vector<std::string>>& commands)
{
    start_children(processes, children, commands);
    while (follow_children(processes, output, children, -1)) { }
}

}  // namespace station
