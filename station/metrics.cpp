/*
 * Keeps a station's counts in memory and turns them into the text a monitoring collector reads.
 * Each event method changes the figures, then write() renders them all afresh through metrics_text
 * and has replace_file put the result in place, so the file is never patched. start must come
 * first, since the other event methods do nothing until it has set a path. A failed write leaves
 * the figures as they are, so the next successful one carries what was missed.
 */
#include "station/metrics.h"

#include "flasher/say.h"
#include "station/metrics_file.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace station {

namespace {

// A number as the format takes it: the shortest text that reads back as the same double.
std::string number(double value)
{
    std::array<char, 32> text{};
    // to_chars ignores the locale, so the decimal sign is always a point: 18.5 gives "18.5" and
    // 1.0 gives "1". The shortest form of a double takes at most 24 characters, so 32 are enough.
    const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() ? std::string(text.data(), end) : std::string("NaN");
}

// The length of the well-formed UTF-8 sequence at text[at], or 0 when its
// bytes are not one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_length(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Only the second byte needs a narrower range: after E0 anything below A0 would be
        // overlong, and after ED anything above 9F would be a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
        // U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte(at + i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

// A label's value between its double quotes.
std::string label_value(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (std::size_t at = 0; at < value.size();) {
        const std::size_t length = utf8_length(value, at);
        if (length == 0) {
            // One bad byte is replaced and the scan resumes at the next, so ED A0 80, an encoded
            // surrogate, comes out as three U+FFFD.
            out += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        const char c = value[at];
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out.append(value.substr(at, length));
        at += length;
    }
    return out;
}

void family(std::string& text, std::string_view name, std::string_view type, std::string_view help)
{
    text.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// labels goes in as it stands, so free text in it must have been through label_value first.
// Without labels the braces are left out.
void sample(std::string& text, std::string_view name, std::string_view labels, std::string_view value)
{
    text.append(name);
    if (!labels.empty())
        text.append("{").append(labels).append("}");
    text.append(" ").append(value).append("\n");
}

}  // namespace

void add_duration(StationFigures& figures, double seconds)
{
    std::size_t bucket = 0;
    // A duration equal to a bound stays in that bucket, as "le" means at most: 18.5 goes to index
    // 5, 18.6 to index 6 (bound 19), and 130 runs past all 13 bounds into the extra last slot.
    while (bucket < unit_duration_buckets.size() && seconds > unit_duration_buckets[bucket])
        ++bucket;
    ++figures.in_bucket[bucket];
    figures.seconds += seconds;
}

std::string metrics_text(const StationFigures& figures)
{
    std::string text;
    family(text, "flasher_station_start_time_seconds", "gauge",
           "When the station started, in seconds since the Unix epoch.");
    sample(text, "flasher_station_start_time_seconds", {}, number(figures.start_time));
    if (figures.flashing) {
        family(text, "flasher_image_info", "gauge",
               "The image the station flashes: its path as given, and its SHA-256.");
        sample(text, "flasher_image_info",
               "image=\"" + label_value(figures.image) + "\",sha256=\"" + label_value(figures.sha256) + "\"", "1");
    }
    family(text, "flasher_units_total", "counter", "Units whose runs have ended, by how they ended.");
    sample(text, "flasher_units_total", "result=\"done\"", std::to_string(figures.ended.done));
    sample(text, "flasher_units_total", "result=\"failed\"", std::to_string(figures.ended.failed));
    sample(text, "flasher_units_total", "result=\"interrupted\"", std::to_string(figures.ended.interrupted));
    family(text, "flasher_units_running", "gauge", "Units being flashed or erased now.");
    sample(text, "flasher_units_running", {}, std::to_string(figures.running));
    family(text, "flasher_units_waiting", "gauge", "Units attached that the station has not taken: not ready.");
    sample(text, "flasher_units_waiting", {}, std::to_string(figures.waiting));
    family(text, "flasher_unit_duration_seconds", "histogram",
           "How long each unit's run took, from its start to its end.");
    // in_bucket counts each run once, but the format wants every bucket line to include those
    // below it, hence the running sum. With runs of 18.6 and 130 seconds, the lines up to 18.5
    // read 0, those from 19 to 120 read 1, and +Inf reads 2.
    long long below = 0;
    for (std::size_t i = 0; i < unit_duration_buckets.size(); ++i) {
        below += figures.in_bucket[i];
        sample(text, "flasher_unit_duration_seconds_bucket", "le=\"" + number(unit_duration_buckets[i]) + "\"",
               std::to_string(below));
    }
    below += figures.in_bucket.back();
    sample(text, "flasher_unit_duration_seconds_bucket", "le=\"+Inf\"", std::to_string(below));
    sample(text, "flasher_unit_duration_seconds_sum", {}, number(figures.seconds));
    // The format requires the count to equal the +Inf bucket. It can be lower than the sum of
    // flasher_units_total, which also counts units that never ran.
    sample(text, "flasher_unit_duration_seconds_count", {}, std::to_string(below));
    return text;
}

std::string metrics_failure_line(std::string_view path, std::string_view why)
{
    return std::string("cannot write metrics ").append(path).append(": ").append(why).append("\n");
}

void StationMetrics::start(const char* path, const char* image, std::string_view sha256)
{
    // Only the pointer is kept, so the path's text must outlive this object; image and sha256 are
    // copied into the figures.
    path_ = path;
    if (!keeps_figures())
        return;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    figures_.start_time = std::chrono::duration<double>(now).count();
    figures_.flashing = image != nullptr;
    figures_.image = image ? image : "";
    figures_.sha256 = sha256;
    write();
}

void StationMetrics::units_started(int count)
{
    if (!keeps_figures() || count == 0)
        return;
    figures_.running += count;
    write();
}

void StationMetrics::unit_ended(flasher::RunResult kind, double seconds)
{
    if (!keeps_figures())
        return;
    figures_.ended.add(kind);
    if (seconds >= 0) {
        --figures_.running;
        add_duration(figures_, seconds);
    }
    write();
}

void StationMetrics::set_waiting(int count)
{
    if (!keeps_figures() || count == figures_.waiting)
        return;
    figures_.waiting = count;
    write();
}

// running is written as it stands, so runs must have been reported through unit_ended before this.
void StationMetrics::end()
{
    if (!keeps_figures())
        return;
    // Nobody waits for a station that has ended.
    figures_.waiting = 0;
    write();
}

void StationMetrics::write()
{
    const std::string why = replace_file(path_, metrics_text(figures_));
    // A reason equal to the last one is not said again, and a success stores the empty reason,
    // which lets the next failure speak. Full disk twice, a success, then full disk again gives
    // two lines.
    if (why.empty() || why == said_) {
        said_ = why;
        return;
    }
    said_ = why;
    const std::string line = metrics_failure_line(path_, why);
    // output_ refers to the owner's pointer, so an output opened after construction is picked up
    // here.
    if (output_)
        output_->station_line(line, flasher::Rank::error);
    else
        flasher::say_ranked(flasher::Rank::error, line);
}

// The steady clock does not jump when the system time is set, so a duration from an earlier start
// is never negative, the value unit_ended takes for a run that never started.
double seconds_since(std::chrono::steady_clock::time_point started)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace station
