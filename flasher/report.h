// --report FILE: a record of every unit's run, one JSON object a line, each
// appended whole and on disk before the run's result is said, so that a record
// in the file means the run really ended so.
#pragma once

#include "flasher/build_values.h"
#include "flasher/command_line.h"
#include "flasher/image.h"
#include "flasher/run_result.h"
#include "platform/record_file.h"
#include "usb/usb.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace flasher {

// One unit's run as its record gives it.
struct RunRecord {
    std::chrono::steady_clock::time_point search_started{};
    const usb::UsbUnit* unit = nullptr;  // the unit chosen; nullptr when none was
    bool erase_only = false;
    bool erase_all = false;
    const char* image_path = nullptr;   // the image as given; nullptr for an erase
    const ImageTally* image = nullptr;  // what the run read of it
    RunResult result = RunResult::failed;
    std::string_view last_line{};  // the run's last line, its newline too; unused when done
    int pages = 0;                 // the pages sent
};

// A record of a run of `command`, begun at `started`, that has not ended yet:
// what the command line says of it, and the image as the run reads it.
inline RunRecord record_of(const CommandLine& command, const ImageTally* image,
                           std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now())
{
    return {.search_started = started,
            .erase_only = command.erase_only,
            .erase_all = command.erase_all,
            .image_path = command.image_path,
            .image = image};
}

// A report that the process which started this run handed it, and keeps
// itself: the run appends its record there, the file opened only when the
// record is written (its keeper opened it first). Its keeper has set aside
// this run's room, with the others it has in flight; and a run that could not
// open the unit at its --port names that port as its unit, as the keeper's
// own record of it would.
struct HandedReport {
    const char* path = nullptr;
    const char* image_name = nullptr;  // the image as the record names it; nullptr: as the run was given it
    // Told whether the record was written, once it is or could not be, in
    // place of the run saying the failure: the keeper says it, as for a
    // record of its own. Never nullptr.
    void (*tell_written)(bool written) = nullptr;
};

// The report of this process's runs: none, --report FILE, or one handed to
// this run. Made at the program's top and handed to what keeps records: the
// run, and the stations.
class RunReport {
public:
    // Opens FILE for appending, before the image and any search. Says
    // "cannot open report FILE" and returns false when it cannot.
    bool open(const char* path);

    // The run's record goes to a report handed to it.
    void use_handed(const HandedReport& report);

    // Whether a report is kept: only then is a run recorded.
    bool keeps_records() const { return path_ != nullptr; }
    // The report's path as given; nullptr when none.
    const char* path() const { return path_; }
    // Whether the report was handed to this run (use_handed).
    bool is_handed() const { return handed.tell_written != nullptr; }

    // "cannot write report FILE", as the station's own failure.
    void say_not_written() const;
    // That line's text, without its newline, for a line that gives it as a reason.
    std::string not_written_text() const;

    // Sets aside room in the report's file system for `records` more records
    // of runs of image_path (nullptr: erases), past the end of the file the
    // path names now, before any of those runs touches a unit. Each of them
    // counts on the room the others have not taken, so a station asks for
    // all the records it has in flight, this one too. False when the room is
    // not there: such a run's record could not be kept.
    bool reserve(int records, const char* image_path, const BuildValues& values);

    // Appends the record of a run that has just ended, when reporting. Says
    // "cannot write report FILE" and returns false when the write or the
    // flush failed; for a handed report, tells its keeper whether it was
    // written instead and the result is true.
    bool write(const RunRecord& record, const BuildValues& values);

private:
    const char* path_ = nullptr;
    HandedReport handed{};
    platform::RecordFile file;
};

// The record as it goes into the file: one JSON object and a newline. The
// time is the end of the run and the seconds count from the search's start.
std::string record_line(const RunRecord& record, const BuildValues& values, std::chrono::system_clock::time_point ended,
                        double seconds, const std::string& host);

// The most room one record of a run of image_path (nullptr: an erase) can
// take in the file on this machine: every text at its longest, each of its
// bytes escaped as JSON escapes the worst.
std::size_t record_room(const char* image_path, const BuildValues& values);

}  // namespace flasher
