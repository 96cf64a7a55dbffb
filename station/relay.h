// The station's children as it follows them: their output relayed as whole
// lines, each with the unit in front, and how each ended.
#pragma once

#include "station/output.h"
#include "station/spawn.h"

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// What a child said of its own record (station/hand_over.h).
enum class ChildRecord {
    unsaid,       // nothing: the station writes the unit's record
    written,      // it is in the report
    not_written,  // the child could not write it: the station says so
};

struct Child {
    std::string prefix;         // "[LOCATION SERIAL] ", in front of every line relayed
    std::string partial;        // what came after its last newline
    std::string last_line;      // the last line it printed, without the newline
    bool output_ended = false;  // all it printed has been read and relayed
    ChildEnding ending = ChildEnding::running;
    // Its run has ended and all it printed has been relayed; or it was never started.
    bool finished = false;
    int code = 0;        // its exit status, or the signal that ended it
    int process = -1;    // its number with the spawner; -1 when it was never started
    int view_unit = -1;  // its unit line in the live view; -1: its lines are relayed plainly
    int pages = 0;       // the pages its run has said it sent
    ChildRecord record = ChildRecord::unsaid;
    std::chrono::steady_clock::time_point started{};  // when it was started, for its record
};

// Relays every whole line in `text` to `output`, each with the child's prefix
// and its unit line; plain lines write each whole.
void relay_output(StationOutput& output, Child& child, std::string_view text);
// The child's output has ended: a last line without its newline is relayed with one.
void end_output(StationOutput& output, Child& child);

// Starts one child per command, unless an interrupt has come: then the rest are
// marked interrupted and not started. A child that cannot start has failed,
// with the reason as its last line.
void start_children(ChildProcesses& processes, std::span<Child> children,
                    const std::vector<std::vector<std::string>>& commands);

// Waits at most timeout_ms (negative: as long as it takes) for the started
// children, relays what they printed and notes how those that ended did.
// Returns false once none is running.
bool follow_children(ChildProcesses& processes, StationOutput& output, std::span<Child> children, int timeout_ms);

// Starts the children and follows them until every one has ended, doing
// nothing else meanwhile. Only the children's tests run them so: the stations
// call follow_children themselves, between their other work.
void run_children(ChildProcesses& processes, StationOutput& output, std::span<Child> children,
                  const std::vector<std::vector<std::string>>& commands);

}  // namespace station
