#include "flasher/report.h"

#include "flasher/say.h"
#include "flasher/version.h"
#include "platform/record_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace flasher {

using platform::host_name;
using usb::usb_ids;
using usb::UsbIdPair;
using usb::UsbUnit;

namespace {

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

std::string_view without_newline(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

}  // namespace

bool RunReport::open(const char* path)
{
    if (!file.open(path)) {
        say_failure("cannot open report %s\n", path);
        return false;
    }
    path_ = path;
    return true;
}

void RunReport::use_handed(const HandedReport& report)
{
    path_ = report.path;
    handed = report;
}

void RunReport::say_not_written() const
{
    say_failure("%s\n", not_written_text().c_str());
}

std::string RunReport::not_written_text() const
{
    return std::string("cannot write report ") + (path_ ? path_ : "");
}

bool RunReport::reserve(int records, const char* image_path, const BuildValues& values)
{
    if (!keeps_records())
        return true;
    const std::size_t room = record_room(image_path, values) * static_cast<std::size_t>(std::max(records, 0));
    return file.follow(path_) && file.reserve(room);
}

std::string record_line(const RunRecord& record, const BuildValues& values, std::chrono::system_clock::time_point ended,
                        double seconds, const std::string& host)
{
    using Json = nlohmann::ordered_json;
    const bool flash = !record.erase_only && record.image_path;
    const bool known = flash && record.image && record.image->whole && !record.image->failed;
    const std::string digest = known ? record.image->sha256 : std::string();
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
        {"result", std::string(result_word(record.result))},
        {"message", record.result == RunResult::done ? std::string() : std::string(without_newline(record.last_line))},
        {"pages", record.pages},
    };
    // Bytes that are not UTF-8 (a path, say) are replaced, never thrown at.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::size_t record_room(const char* image_path, const BuildValues& values)
{
    // A control byte is escaped as \u00XX, six bytes for one. The run's last
    // line is one of its messages, the longest of which names the image or
    // the port, and a child's last line is relayed whole: both bounded here.
    constexpr char worst = '\x01';
    constexpr std::size_t longest_message = 256;
    const std::size_t path_bytes = image_path ? std::string_view(image_path).size() : 0;
    UsbUnit unit{};
    unit.location.fill(worst);
    unit.location.back() = '\0';
    unit.serial.fill(worst);
    unit.serial.back() = '\0';
    const std::string path(path_bytes, worst);
    const std::string message(longest_message + path_bytes + unit.location.size(), worst);
    ImageTally image{};
    image.bytes = std::numeric_limits<long long>::max();
    image.whole = true;
    image.sha256 = std::string(64, '0');
    const RunRecord record{.unit = &unit,
                           .image_path = image_path ? path.c_str() : nullptr,
                           .image = &image,
                           .result = RunResult::interrupted,
                           .last_line = message,
                           .pages = std::numeric_limits<int>::max()};
    const std::string host(std::max<std::size_t>(host_name().size(), 255), worst);
    return record_line(record, values, std::chrono::system_clock::time_point::max(), 1e12, host).size();
}

bool RunReport::write(const RunRecord& record, const BuildValues& values)
{
    if (!keeps_records())
        return true;
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - record.search_started);
    RunRecord named = record;
    // A handed report's record: the image named as its keeper had it.
    if (named.image_path && handed.image_name)
        named.image_path = handed.image_name;
    const std::string line = record_line(named, values, std::chrono::system_clock::now(), seconds.count(), host_name());
    // The file the path names now: a rotation since the last record renamed
    // the one open away, and this record belongs in the new one.
    const bool written = file.follow(path_) && file.append(line);
    if (is_handed()) {
        handed.tell_written(written);
        return true;
    }
    if (!written)
        say_not_written();
    return written;
}

}  // namespace flasher
