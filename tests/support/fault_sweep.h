// What the fault sweeps on every transport share: the reference run, the kinds
// of fault, each kind at each of its writes, and the oracle's script for one.
#pragma once

#include "tests/support/image.h"
#include "tests/support/usb_script.h"

#include <string>
#include <vector>

// The byte length of each write of the reference run: the erase, two zero
// bytes, each page's header and 32 chunks, the trailer.
inline std::vector<int> reference_lengths()
{
    std::vector<int> lengths{12, 1, 1};
    for (int page = 0; page < 3; ++page) {
        lengths.push_back(3);
        lengths.insert(lengths.end(), 32, 64);
    }
    lengths.push_back(17);
    return lengths;
}

inline constexpr int reference_writes = 1 + 2 + 3 * 33 + 1;

enum class FaultKind {
    short_count,  // the write moves one byte less than asked
    zero_count,   // the write moves nothing
    gone,         // the device is gone from this write on
};

inline constexpr FaultKind fault_kinds[] = {FaultKind::short_count, FaultKind::zero_count, FaultKind::gone};

inline const char* kind_name(FaultKind kind)
{
    return kind == FaultKind::short_count ? "short" : kind == FaultKind::zero_count ? "zero" : "gone";
}

struct Fault {
    FaultKind kind;
    int write;   // its index in the reference run, from 0
    int length;  // that write's byte length
};

inline std::string fault_name(const Fault& fault)
{
    return std::string(kind_name(fault.kind)) + " at write " + std::to_string(fault.write);
}

// Each kind at each write of the reference run, kind after kind.
inline std::vector<Fault> every_fault()
{
    const std::vector<int> lengths = reference_lengths();
    std::vector<Fault> faults;
    for (const FaultKind kind : fault_kinds) {
        for (int write = 0; write < reference_writes; ++write)
            faults.push_back({kind, write, lengths[static_cast<std::size_t>(write)]});
    }
    return faults;
}

// The fault as the oracle's script.
inline UsbScript oracle_script(const Fault& fault)
{
    UsbScript script;
    if (fault.kind == FaultKind::gone)
        script.gone_from = fault.write;
    else
        script.counts[fault.write] = fault.kind == FaultKind::short_count ? fault.length - 1 : 0;
    return script;
}
