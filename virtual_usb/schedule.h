// The attach/detach schedule: each unit's changes (attach=, detach=, ready=),
// made as they come due while the command runs.
#pragma once

#include "virtual_usb/testbed.h"
#include "virtual_usb/units.h"

#include <chrono>
#include <vector>

namespace virtual_usb {

class Schedule {
public:
    // Its clock starts now, and a unit's transfers that complete a bulk:N count
    // wake it (wake_fd) from now on.
    Schedule(Testbed& testbed, std::vector<Unit>& units);
    ~Schedule();
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;

    // Makes every change now due: one for each SIGUSR1 not yet taken, then those
    // whose time has come or whose unit has taken its transfers. Returns the
    // milliseconds until the next timed change, -1 when none waits for a time.
    int make_due_changes();

    // Readable when a unit's transfers have made a change due; -1 when there
    // is no such file.
    int wake_fd() const { return changes_due_; }

private:
    void take_signals();

    Testbed& testbed_;
    std::vector<Unit>& units_;
    int changes_due_ = -1;  // an eventfd
    std::chrono::steady_clock::time_point started_;
    int signals_taken_ = 0;
};

}  // namespace virtual_usb
