#include "station/unit_ending.h"

#include "flasher/interrupted_run.h"
#include "flasher/listing.h"
#include "flasher/run_result.h"
#include "flasher/say.h"
#include "station/unit_name.h"

namespace station {

using flasher::interrupted_line;
using flasher::Rank;
using flasher::record_of;
using flasher::RunRecord;
using flasher::RunResult;
using flasher::state_text;
using usb::UsbUnit;

namespace {

// The record of a unit's run when reporting, written just before its result
// line: the child's run as the station followed it, or (child nullptr) a unit
// it could give no run. Returns false when the record could not be written,
// which is said.
bool record_result(const StationSetup& setup, const UsbUnit& unit, const Child* child, const UnitEnding& ending)
{
    if (!setup.report.keeps_records())
        return true;
    // A child that ran its course kept its own record.
    if (child && child->record == ChildRecord::written)
        return true;
    if (child && child->record == ChildRecord::not_written) {
        setup.report.say_not_written();
        return false;
    }
    const bool started = child && child->process >= 0;
    // The message is the run's last line: a failed one's as the result line
    // gives it, an interrupted one's what it said it left the unit holding.
    std::string line;
    if (ending.result == RunResult::failed)
        line = ending.message + "\n";
    else if (ending.result == RunResult::interrupted)
        line = started ? child->last_line + "\n" : interrupted_line({}, setup.command.erase_only);
    RunRecord record =
        record_of(setup.command, setup.recorded_image(), started ? child->started : std::chrono::steady_clock::now());
    record.unit = &unit;
    record.result = ending.result;
    record.last_line = line;
    record.pages = child ? child->pages : 0;
    return setup.report.write(record, setup.values);
}

}  // namespace

UnitEnding ending_of(const Child& child)
{
    switch (child.ending) {
    case ChildEnding::done:
        return {.result = RunResult::done, .message = {}};
    case ChildEnding::interrupted:
        return {.result = RunResult::interrupted, .message = {}};
    case ChildEnding::signalled:
        return {.result = RunResult::failed, .message = "ended by signal " + std::to_string(child.code)};
    case ChildEnding::failed:
    case ChildEnding::running:
        break;
    }
    if (child.last_line.empty())
        return {.result = RunResult::failed, .message = "ended with status " + std::to_string(child.code)};
    return {.result = RunResult::failed, .message = child.last_line};
}

std::string ending_text(const UnitEnding& ending)
{
    std::string text(result_word(ending.result));
    if (ending.result == RunResult::failed)
        text.append(": ").append(ending.message);
    return text;
}

UnitEnding end_unit(const StationSetup& setup, const UsbUnit& unit, const Child* child, int view_unit)
{
    // A unit given no run failed in the state the listing found it in.
    UnitEnding ending =
        child ? ending_of(*child) : UnitEnding{.result = RunResult::failed, .message = state_text(unit)};
    ending.recorded = record_result(setup, unit, child, ending);
    const std::string text = ending_text(ending);
    setup.output->set_state(view_unit, text);
    setup.output->station_line(unit_name(unit) + ": " + text + "\n",
                               ending.result == RunResult::failed ? Rank::warning : Rank::ordinary);
    return ending;
}

}  // namespace station
