// --metrics FILE: a station's figures for the line's monitoring, in the
// Prometheus text exposition format that node_exporter's textfile collector
// (windows_exporter's on Windows) reads. The file is replaced whole whenever a
// figure changes: as the station starts, as units start and end, and as it
// ends. The figures are not records: a file that cannot be written is said,
// and the units are flashed all the same.
#pragma once

#include "flasher/report.h"
#include "station/output.h"

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace station {

// The duration histogram's upper bounds, in seconds. A full image cannot take
// less than the device's floor (flasher-libusb: 2 s erase pause and 16,384
// chunk pauses of 1 ms, 18.384 s), so the buckets are close just above it,
// where a healthy full run lands, with a few below for short images and
// erases and a few above for slow or stalled units.
inline constexpr std::array unit_duration_buckets = {1.0,  2.5,  5.0,  10.0, 15.0, 18.5, 19.0,
                                                     20.0, 22.5, 25.0, 30.0, 60.0, 120.0};

// The units whose runs have ended, by how they ended: --watch's totals line
// and the figures' counter both keep them.
struct EndedUnits {
    int done = 0;
    int failed = 0;
    int interrupted = 0;

    void add(flasher::RunResult kind)
    {
        switch (kind) {
        case flasher::RunResult::done:
            ++done;
            return;
        case flasher::RunResult::failed:
            ++failed;
            return;
        case flasher::RunResult::interrupted:
            ++interrupted;
            return;
        }
    }
};

// What the file says.
struct StationFigures {
    double start_time = 0;  // the station's start, in seconds since the Unix epoch
    bool flashing = false;  // false: an erase, which has no image
    std::string image;      // the image as the command line names it
    std::string sha256;     // its digest in lower-case hex
    EndedUnits ended;
    int running = 0;  // units whose runs have started and not ended
    int waiting = 0;  // units attached that the station has not taken (not ready)
    // The runs that ended, by the first bucket they fit in; the last counts those above every bound.
    std::array<long long, unit_duration_buckets.size() + 1> in_bucket{};
    double seconds = 0;  // the sum of their durations
};

// One ended run of `seconds` into the histogram.
void add_duration(StationFigures& figures, double seconds);

// The file's whole text: each series with its HELP and TYPE lines, label
// values escaped as the format asks (a backslash, a double quote and a newline
// behind a backslash) and any byte that is not UTF-8 as U+FFFD, which the
// format requires of a label value.
std::string metrics_text(const StationFigures& figures);

// "cannot write metrics FILE: WHY", the station's own failure.
std::string metrics_failure_line(std::string_view path, std::string_view why);

// The figures of one station and the file that shows them; nothing at all
// without --metrics. A failure to write is said once for each reason in a row:
// not again until the reason changes or a write has succeeded.
class StationMetrics {
public:
    // output: the station's, once open; its failures go through it then, and
    // straight to standard error before.
    explicit StationMetrics(const std::unique_ptr<StationOutput>& output) : output_(output) { }

    // The station begins: every count at 0, and the first file. path: nullptr
    // for no metrics; image and sha256 empty for an erase.
    void start(const char* path, const char* image, std::string_view sha256);
    // Whether a --metrics file is kept: only then are the figures written.
    bool keeps_figures() const { return path_ != nullptr; }

    // `count` runs have just started.
    void units_started(int count);
    // A run has ended so, after `seconds` (negative: it never started, and
    // has no duration). Only a unit that ran was counted as running.
    void unit_ended(flasher::RunResult kind, double seconds);
    // The units the station sees and has not taken; the file is rewritten
    // only when the number changes.
    void set_waiting(int count);
    // The station ends: the last file, with nothing running.
    void end();

    const StationFigures& figures() const { return figures_; }

private:
    void write();

    const std::unique_ptr<StationOutput>& output_;
    const char* path_ = nullptr;
    StationFigures figures_;
    std::string said_;  // the reason last said; empty once a write has succeeded
};

// The seconds from `started` until now, for a run's duration.
double seconds_since(std::chrono::steady_clock::time_point started);

}  // namespace station
