/*
 * Turns three kinds of trigger, elapsed time, a count of bulk writes and SIGUSR1, into calls of
 * attach_unit(), detach_unit() and make_ready(). make_due_changes() first spends the signals that
 * have come, then takes each unit through its list for as long as the change at the head is due,
 * and works out how long the caller may wait. changes_made is the cursor into that list, and only
 * the change it points to is looked at, so one that is not due holds back those behind it. The
 * cursor and the write count are read under records_mutex.
 */
#include "virtual_usb/schedule.h"

#include "virtual_usb/record.h"
#include "virtual_usb/signals.h"
#include "virtual_usb/usbfs.h"

#include <algorithm>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace virtual_usb {

namespace {

// The unit's next change, or nullptr once all have happened.
const Change* next_change(const Unit& unit)
{
    const std::lock_guard lock(records_mutex);
    return unit.changes_made < unit.changes.size() ? &unit.changes[unit.changes_made] : nullptr;
}

void make_next_change(Testbed& testbed, Unit& unit)
{
    Change::Kind kind{};
    {
        // The lock ends with this block, before the change is made: attach_unit(), detach_unit()
        // and make_ready() take records_mutex themselves, and one thread cannot lock a std::mutex
        // twice.
        const std::lock_guard lock(records_mutex);
        kind = unit.changes[unit.changes_made++].kind;
    }
    switch (kind) {
    case Change::attach:
        attach_unit(testbed, unit);
        break;
    case Change::detach:
        detach_unit(testbed, unit);
        break;
    case Change::ready:
        make_ready(testbed, unit);
        break;
    }
}

bool is_due(const Unit& unit, const Change& change, double now)
{
    switch (change.when) {
    case Change::at_time:
        return change.at <= now;
    case Change::after_bulk: {
        const std::lock_guard lock(records_mutex);
        return unit.writes >= change.bulk;
    }
    case Change::on_signal:
        break;
    }
    // A change that waits for a signal is not due by itself; take_signals() makes it.
    return false;
}

}  // namespace

Schedule::Schedule(Testbed& testbed, std::vector<Unit>& units)
    : testbed_(testbed), units_(units), changes_due_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    wake_for_changes(changes_due_);
    started_ = std::chrono::steady_clock::now();
}

Schedule::~Schedule()
{
    wake_for_changes(-1);
    if (changes_due_ >= 0)
        close(changes_due_);
}

// Each SIGUSR1 makes the next change of the first unit whose next change waits for one.
void Schedule::take_signals()
{
    while (signals_taken_ < usr1_received()) {
        // Counted even when no unit waits for a signal, so such a signal is used up and not kept
        // for a later change.
        ++signals_taken_;
        const auto waiting = std::find_if(units_.begin(), units_.end(), [](const Unit& unit) {
            const Change* next = next_change(unit);
            return next && next->when == Change::on_signal;
        });
        if (waiting != units_.end())
            make_next_change(testbed_, *waiting);
    }
}

int Schedule::make_due_changes()
{
    std::uint64_t wakes = 0;
    // Empties the eventfd, so that wake_fd() stops being readable; it does not block when nothing
    // has been written.
    if (changes_due_ >= 0)
        (void)!read(changes_due_, &wakes, sizeof wakes);
    take_signals();
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    double next_time = -1;
    for (Unit& unit : units_) {
        const Change* next = nullptr;
        while ((next = next_change(unit)) && is_due(unit, *next, now))
            make_next_change(testbed_, unit);
        if (next && next->when == Change::at_time && (next_time < 0 || next->at < next_time))
            next_time = next->at;
    }
    // The cast cuts off part of a millisecond and the 1 makes up for it, so that the wait does not
    // end too early: 0.2504 s left gives 251.
    return next_time < 0 ? -1 : static_cast<int>((next_time - now) * 1000) + 1;
}

}  // namespace virtual_usb
