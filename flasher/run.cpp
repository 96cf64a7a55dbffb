#include "flasher/run.h"

#include "flasher/give_up_hint.h"
#include "flasher/image.h"
#include "flasher/interrupted_run.h"
#include "flasher/report.h"
#include "flasher/requests.h"
#include "flasher/run_lines.h"
#include "flasher/say.h"
#include "flasher/search.h"
#include "platform/interrupt.h"
#include "platform/pause.h"
#include "usb/usb.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

namespace flasher {

using platform::interrupted;
using platform::pause_for;
using platform::start_sha256;
using platform::watch_interrupts;
using usb::count_usb;
using usb::describe_usb;
using usb::open_usb;
using usb::usb_ids;
using usb::UsbConnection;
using usb::UsbUnit;
using usb::write_usb;

namespace {

using run_lines::whole_line;

// How far the run has got, for its record and its interrupted line.
struct UnitRun {
    const CommandLine& command;
    const BuildValues& values;
    RunReport& report;
    std::FILE* image = nullptr;
    ImageTally tally{};
    UsbUnit unit{};
    bool unit_chosen = false;
    Progress progress{};
    RunRecord record{};
};

void fill_record(UnitRun& run, RunResult result, std::string_view line)
{
    // A record names the whole image, so a run that stopped before its end
    // reads on to it. A pipe after an interrupt may never end: there the size
    // and digest stay unknown.
    if (run.image && (result != RunResult::interrupted || run.tally.regular))
        read_rest(run.image, run.tally);
    // A handed report's run names the unit it was sent to even when it could
    // not open it.
    if (!run.unit_chosen && run.command.port && run.report.is_handed()) {
        std::snprintf(run.unit.location.data(), run.unit.location.size(), "%s", run.command.port);
        run.unit.ids = usb_ids.front();
        run.unit_chosen = true;
    }
    run.record.unit = run.unit_chosen ? &run.unit : nullptr;
    run.record.result = result;
    run.record.last_line = line;
    run.record.pages = run.progress.pages_sent;
}

// The run ends with `line` (empty when done), said at `rank`: its record goes
// to disk first, so that the line is said only once the record is written.
UnitEnd end_run(UnitRun& run, RunResult result, const std::string& line = {}, Rank rank = Rank::ordinary)
{
    UnitEnd end{.result = result, .message = line, .progress = run.progress};
    if (run.report.keeps_records()) {
        fill_record(run, result, line);
        end.recorded = run.report.write(run.record, run.values);
    }
    say_ranked(rank, line);
    // Said before the caller raises the interrupt again, which ends the process.
    std::fflush(stderr);
    return end;
}

// What the run left the unit holding, once an interrupt stopped it at a step boundary.
UnitEnd stop_interrupted(UnitRun& run)
{
    return end_run(run, RunResult::interrupted, interrupted_line(run.progress, run.command.erase_only));
}

UnitEnd fail(UnitRun& run, const std::string& line, Rank rank = Rank::ordinary)
{
    return end_run(run, RunResult::failed, line, rank);
}

// The count alone says whether a request got through: the device reports nothing else.
bool send(UsbConnection& connection, std::span<const std::uint8_t> request, unsigned timeout_ms)
{
    return write_usb(connection, request, timeout_ms) == static_cast<int>(request.size());
}

// With --strict, a search that could take more than one unit is refused, with `why`.
bool unit_is_chosen(const CommandLine& command, std::string& why)
{
    if (command.port)
        return true;
    if (count_usb(command.serial) <= 1)
        return true;
    if (command.serial)
        why = std::string("serial ") + command.serial +
              " matches more than one unit; choose one with --port (see --list)\n";
    else
        why = "more than one unit attached; choose one with --port or a serial (see --list)\n";
    return false;
}

// One page: its header, then its chunks, each only while no interrupt has
// come. Empty once the page has gone out whole; else how the run ended.
std::optional<UnitEnd> send_page(UsbConnection& connection, UnitRun& run, std::span<const std::uint8_t> page,
                                 std::uint16_t number)
{
    if (interrupted())
        return stop_interrupted(run);
    if (!send(connection, make_page_header(number), page_timeout_ms))
        return fail(run, whole_line(run_lines::flashing_error));
    for (std::size_t offset = 0; offset < page.size(); offset += chunk_size) {
        if (interrupted())
            return stop_interrupted(run);
        if (!send(connection, page.subspan(offset, chunk_size), page_timeout_ms))
            return fail(run, whole_line(run_lines::flashing_error));
        // The device needs time to take in each chunk.
        if (run.values.chunk_pause.count() > 0)
            pause_for(run.values.chunk_pause);
    }
    say(whole_line(run_lines::page_line(number)));
    return std::nullopt;
}

// After the last whole page: the trailer when the image has one (`last`, the
// bytes read after the pages), or why the image cannot be flashed whole.
UnitEnd end_of_image(UsbConnection& connection, UnitRun& run, std::span<const std::uint8_t, page_size> last,
                     std::size_t last_read, int pages)
{
    const char* path = run.command.image_path;
    // Anything after the last page the device can hold means this firmware
    // cannot be flashed whole; saying so beats reporting success.
    if (pages == max_pages && more_than_device_holds(run.image, run.tally))
        return fail(run, whole_line(run_lines::too_large, path), image_fault_rank);
    // A read from a pipe that a signal cut short is the interrupt, not the
    // image's fault; so is a trailer not sent. With every page and no trailer
    // out, the run is done.
    if (interrupted() && (std::ferror(run.image) || last_read == trailer_size))
        return stop_interrupted(run);
    if (std::ferror(run.image))
        return fail(run, whole_line(run_lines::cannot_read, path), image_fault_rank);
    if (last_read == trailer_size)
        write_usb(connection, make_trailer_request(last.first<trailer_size>()), trailer_timeout_ms);
    return end_run(run, RunResult::done);
}

// Sends each page just after reading it, so one page is all the image we hold.
UnitEnd send_pages(UsbConnection& connection, UnitRun& run)
{
    std::array<std::uint8_t, page_size> page{};
    std::size_t last_read = 0;
    std::uint16_t number = 0;
    while (number < max_pages) {
        // Reading sends nothing: only once it shows another page does an
        // interrupt leave the image part-written.
        last_read = read_page(run.image, page, run.tally);
        if (last_read != page.size())
            break;
        if (std::optional<UnitEnd> end = send_page(connection, run, page, number))
            return std::move(*end);
        ++number;
        run.progress.pages_sent = number;
    }
    return end_of_image(connection, run, page, last_read, number);
}

// The erase, the two zero bytes after it, then the pages unless erasing only.
UnitEnd erase_and_flash(UsbConnection& connection, UnitRun& run, const ImageHeader& header)
{
    if (interrupted())
        return stop_interrupted(run);
    // "erased" says that the request returned, before its count is judged.
    run.progress.erase_sent = true;
    const bool erased = send(connection, make_erase_request(run.command.erase_all, header), erase_timeout_ms);
    say(whole_line(run_lines::erased));
    if (!erased)
        return fail(run, whole_line(run_lines::erase_error));
    pause_for(run.values.erase_pause);
    if (interrupted())
        return stop_interrupted(run);
    // The device takes two zero bytes after an erase; what they move is not ours to judge.
    write_usb(connection, zero_byte_request, zero_byte_timeout_ms);
    write_usb(connection, zero_byte_request, zero_byte_timeout_ms);
    if (run.command.erase_only)
        return end_run(run, RunResult::done);
    return send_pages(connection, run);
}

// The search for the unit: with --strict, refused when it could take more than
// one (`refusal` says why). connection is the unit's once found.
Attempt search_for_unit(const UnitRun& run, UsbConnection*& connection, std::string& refusal)
{
    const CommandLine& command = run.command;
    return search(run.values, [&] {
        if (command.strict && !unit_is_chosen(command, refusal))
            return Attempt::refused;
        connection = open_usb(command.serial, command.port);
        return connection ? Attempt::found : Attempt::missed;
    });
}

// The end of a run whose search found no unit: refused, given up, or interrupted.
UnitEnd not_found(UnitRun& run, Attempt found, const std::string& refusal)
{
    switch (found) {
    case Attempt::refused:
        return fail(run, refusal);
    case Attempt::missed: {
        const std::string hint = give_up_hint(run.command);
        if (hint.empty())
            return fail(run, std::string(run.values.give_up_message));
        // A hint is the run's last line, and its record's.
        say(run.values.give_up_message);
        return fail(run, hint);
    }
    case Attempt::found:
    case Attempt::interrupted:
        break;
    }
    return stop_interrupted(run);
}

// Opens and checks the image, counting what it reads into the run's tally, its
// digest started when reporting. False when it cannot (its check has said why).
bool open_image_with_tally(UnitRun& run, ImageHeader& header, File& image)
{
    if (run.report.keeps_records())
        run.tally.digest = start_sha256();
    image = open_image(run.command.image_path, run.command.strict, header, &run.tally);
    run.image = image.get();
    return image != nullptr;
}

}  // namespace

Outcome UnitEnd::outcome() const
{
    return {.status = result == RunResult::done && recorded ? 0 : 1, .interrupted = result == RunResult::interrupted};
}

UnitEnd run_unit(const CommandLine& command, const BuildValues& values, RunReport& report)
{
    UnitRun run{.command = command, .values = values, .report = report};
    ImageHeader header{};
    File image;
    if (!command.erase_only && !open_image_with_tally(run, header, image))
        return {.result = RunResult::failed};
    // Only now: a FIFO's open and first read wait for its writer, and a signal
    // then ends the program as it always did (README, "Command line": the
    // promise of compatibility) rather than fail them.
    watch_interrupts();
    // No unit is touched for a record that could not be kept. A handed
    // report's room is set aside by whoever handed it.
    if (report.keeps_records() && !report.is_handed() &&
        !report.reserve(1, command.erase_only ? nullptr : command.image_path, values)) {
        report.say_not_written();
        return {.result = RunResult::failed};
    }

    run.record = record_of(command, &run.tally);
    UsbConnection* connection = nullptr;
    std::string refusal;
    if (const Attempt found = search_for_unit(run, connection, refusal); found != Attempt::found)
        return not_found(run, found, refusal);
    if (report.keeps_records()) {
        describe_usb(*connection, run.unit);
        run.unit_chosen = true;
    }
    say(whole_line(run_lines::continuing));
    return erase_and_flash(*connection, run, header);
}

}  // namespace flasher
