/*
 * Holds the process's reporting state and turns a finished run into one JSON line appended to the
 * record file. Either open_report opens that file at once, or report_for_station stores the path
 * and leaves the opening to write_record; one of them must come before the run ends, since without
 * a path nothing is recorded. write_record takes the times, has record_line build the text and
 * appends it, then tells a failure to the user or, in a station's run, the outcome to the station.
 */
#include "flasher/report.h"

#include "flasher/say.h"
#include "flasher/station_run.h"
#include "flasher/version.h"
#include "platform/record_file.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// Holds the caller's pointer, not a copy, so the path must stay alive as long as a record may be
// written; null means no reporting.
const char* report_file = nullptr;
// A station's run: the report is opened at its record, and the image named as the station had it.
bool for_station = false;
bool opened = false;
const char* station_image = nullptr;

// "2026-12-18T22:01:39.123Z": UTC, to the millisecond.
std::string rfc3339(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    // Cut to milliseconds once, so both parts come from the same value: 1500 ms gives second 1 and
    // millisecond 500.
    const auto since = duration_cast<milliseconds>(when.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(duration_cast<std::chrono::seconds>(since).count());
    const long long millis = since.count() % 1000;
    std::tm utc{};
    // gmtime returns shared static storage or null, so the result is copied at once; on null the
    // fields stay zero.
    if (const std::tm* parts = std::gmtime(&seconds))
        utc = *parts;
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis < 0 ? millis + 1000 : millis);
    return text.data();
}

std::string hex_ids(UsbIdPair ids)
{
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%04x:%04x", ids.vendor, ids.product);
    return text.data();
}

const char* result_word(RunResult result)
{
    switch (result) {
    case RunResult::done:
        return "done";
    case RunResult::interrupted:
        return "interrupted";
    case RunResult::failed:
        break;
    }
    return "failed";
}

std::string_view without_newline(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

}  // namespace

bool open_report(const char* path)
{
    // A failure leaves report_file as it was, so a failed open does not turn reporting on.
    if (!open_record_file(path)) {
        say_failure("cannot open report %s\n", path);
        return false;
    }
    report_file = path;
    opened = true;
    return true;
}

void report_for_station(const char* path, const char* image_path)
{
    report_file = path;
    for_station = true;
    station_image = image_path;
}

bool reporting_for_station()
{
    return for_station;
}

void say_report_not_written()
{
    say_failure("cannot write report %s\n", report_file ? report_file : "");
}

bool reporting()
{
    return report_file != nullptr;
}

const char* report_path()
{
    return report_file;
}

std::string record_line(const RunRecord& record, const BuildValues& values, std::chrono::system_clock::time_point ended,
                        double seconds, const std::string& host)
{
    using Json = nlohmann::ordered_json;
    const bool flash = !record.erase_only && record.image_path;
    // Size and digest are given only when the image was read to its end without failure; otherwise
    // both are null, since part of a file would pass for the whole.
    const bool known = flash && record.image && record.image->whole && !record.image->failed;
    const std::string digest = known ? record.image->sha256 : std::string();
    // The ordered type keeps the keys in the order written here. Seconds are rounded to three
    // places: 1.23456 becomes 1.235.
    const Json line = {
        {"time", rfc3339(ended)},
        {"seconds", std::round(seconds * 1000) / 1000},
        {"host", host},
        {"program", std::string(values.program)},
        {"version", flasher_version},
        {"location", record.unit ? Json(record.unit->location.data()) : Json(nullptr)},
        {"serial", record.unit ? Json(record.unit->serial.data()) : Json(nullptr)},
        {"ids", hex_ids(record.unit ? record.unit->ids : usb_ids.front())},
        {"action", record.erase_only ? "erase" : "flash"},
        {"erase_all", record.erase_all},
        {"image", flash ? Json(record.image_path) : Json(nullptr)},
        {"image_bytes", known ? Json(record.image->bytes) : Json(nullptr)},
        {"image_sha256", digest.empty() ? Json(nullptr) : Json(digest)},
        {"result", result_word(record.result)},
        {"message", record.result == RunResult::done ? std::string() : std::string(without_newline(record.last_line))},
        {"pages", record.pages},
    };
    // Bytes that are not UTF-8 (a path, say) are replaced, never thrown at.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool write_record(const RunRecord& record, const BuildValues& values)
{
    if (!reporting())
        return true;
    // The steady clock measures the length, so setting the system clock during a run does not
    // distort it.
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - record.search_started);
    // A copy, so the station's name for the image can replace the path without changing the
    // caller's record.
    RunRecord named = record;
    if (for_station && named.image_path && station_image)
        named.image_path = station_image;
    const std::string line = record_line(named, values, std::chrono::system_clock::now(), seconds.count(), host_name());
    if (!opened)
        opened = open_record_file(report_file);
    const bool written = opened && append_record_line(line);
    if (for_station) {
        say("%.*s\n", static_cast<int>(written ? record_written_line.size() : record_not_written_line.size()),
            written ? record_written_line.data() : record_not_written_line.data());
        // True even when the write failed: the station has been told, and the run's exit status
        // then depends on its result alone.
        return true;
    }
    if (!written)
        say_report_not_written();
    return written;
}
