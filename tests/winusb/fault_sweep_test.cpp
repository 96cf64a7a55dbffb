// The fault sweep over the stand-in Windows calls: the driver with the Windows
// build values and the WinUSB back-end, a fault at every write of the reference
// run, and the unit turning up at every search. The oracle says what each run
// must print, return, send and wait.
#include "tests/support/recorded_pauses.h"
#include "tests/winusb/windows_standin/script.h"

#include "flasher/build_values.h"
#include "app/dispatch.h"
#include "tests/support/argv.h"
#include "tests/support/capture.h"
#include "tests/support/expect_same.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/fresh_dir.h"
#include "tests/support/oracle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string unit_id = "USB\\VID_2DFF&PID_D501\\0123";
const std::string unit_path = "\\\\.\\USB#VID_2DFF&PID_D501#0123#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";

standin::Script one_unit()
{
    standin::Script script;
    script.devices = {{"USB\\ROOT_HUB30\\4&2D4B6E2&0&0"}, {unit_id}};
    script.openable = {unit_path};
    return script;
}

struct Seen {
    RunTrace outcome;
    std::vector<ULONG> timeouts;  // as set on the pipe, in order
};

// The run as the oracle logs it: searches, writes and pauses, in order.
Seen run_on_standin(const std::vector<std::string>& arguments, const standin::Script& script)
{
    Argv argv = program_argv(arguments);
    standin::reset(script);
    recorded_pauses().clear();
    Seen seen;
    seen.outcome.err = capture_stderr(
        [&] { seen.outcome.status = app::run_program(argv.argc(), argv.argv(), flasher::winusb_build_values).status; });
    for (const standin::WriteCall& call : standin::record().writes)
        seen.outcome.log.push_back("write " + hex_bytes(call.data));
    for (const auto& pause : recorded_pauses())
        seen.outcome.log.push_back(pause_line(pause));
    for (const standin::PolicyCall& call : standin::record().policies)
        seen.timeouts.push_back(call.value);
    return seen;
}

// The oracle's log in the same shape: the writes' bytes, then the pauses; and
// the timeouts as they are set on the pipe, each change once.
Seen expected(const RunTrace& want)
{
    Seen seen;
    seen.outcome.status = want.status;
    seen.outcome.err = want.err;
    Log pauses;
    for (const std::string& entry : want.log) {
        if (entry.rfind("write ", 0) == 0) {
            const std::size_t bytes = entry.find(' ', 6);
            seen.outcome.log.push_back("write " + entry.substr(bytes + 1));
            const auto timeout = static_cast<ULONG>(std::stoul(entry.substr(6, bytes - 6)));
            if (seen.timeouts.empty() || seen.timeouts.back() != timeout)
                seen.timeouts.push_back(timeout);
        } else if (entry.rfind("pause ", 0) == 0) {
            pauses.push_back(entry);
        }
    }
    seen.outcome.log.insert(seen.outcome.log.end(), pauses.begin(), pauses.end());
    return seen;
}

void expect_same(const Seen& got, const Seen& want, const std::string& where)
{
    expect_same(got.outcome, want.outcome, where);
    EXPECT_EQ(got.timeouts, want.timeouts) << where;
}

// The fault as the stand-in's script.
standin::Script standin_fault(const Fault& fault)
{
    standin::Script script = one_unit();
    const auto write = static_cast<std::size_t>(fault.write);
    if (fault.kind == FaultKind::short_count)
        script.write_faults[write] = {static_cast<ULONG>(fault.length - 1)};
    else if (fault.kind == FaultKind::zero_count)
        script.write_faults[write] = {ULONG{0}};
    else {
        // Gone: every call fails from here on, the count left as it was.
        for (std::size_t later = write; later < std::size_t{reference_writes}; ++later)
            script.write_faults[later] = {std::nullopt};
    }
    return script;
}

class FaultSweepOnWinusbStandin : public InFreshDir { };

TEST_F(FaultSweepOnWinusbStandin, EveryWriteShortZeroOrGone)
{
    const Bytes image = reference_image();
    const std::string path = write_image(image);
    ASSERT_EQ(write_lengths(expected_run({path}, &image, flasher::winusb_build_values).log), reference_lengths());

    const std::vector<Fault> faults = every_fault();
    ASSERT_EQ(faults.size(), 3u * reference_writes);
    for (const Fault& fault : faults) {
        const Seen got = run_on_standin({path}, standin_fault(fault));
        expect_same(got, expected(expected_run({path}, &image, flasher::winusb_build_values, oracle_script(fault))),
                    fault_name(fault));
    }
}

TEST_F(FaultSweepOnWinusbStandin, UnitTurnsUpAtEverySearch)
{
    for (const auto& args : {std::vector<std::string>{"erase"}, std::vector<std::string>{"erase", "all", "0123"}}) {
        for (int absent = 0; absent <= 16; ++absent) {
            standin::Script script = one_unit();
            script.absent_sets = static_cast<std::size_t>(absent);
            UsbScript oracle;
            oracle.failed_searches = absent;
            const Seen got = run_on_standin(args, script);
            expect_same(got, expected(expected_run(args, nullptr, flasher::winusb_build_values, oracle)),
                        args.back() + " absent from " + std::to_string(absent) + " searches");
            // A search that gave up looks once more, for the unit it would have
            // taken; after a search by serial, the hint then counts the units
            // twice: the unit, there by then, has the serial, so no hint.
            const std::size_t hint_walks = absent == 16 && args.size() > 1 ? 2 : 0;
            EXPECT_EQ(standin::record().class_devs.size(),
                      static_cast<std::size_t>(absent < 16 ? absent + 1 : 17) + hint_walks);
            // Once, by the search that finds it or, after all 16 missed it, by that look.
            EXPECT_EQ(standin::record().opens.size(), 1u);
        }
    }
}

}  // namespace
