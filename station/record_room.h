// Whether a station may start a unit's run: only once the unit's record is
// sure to fit in the report, its room set aside beside the room of every run
// the station has in flight.
#pragma once

#include "station/relay.h"
#include "station/station_setup.h"

namespace station {

// Sets aside room for `in_flight` records, the next unit's among them. True
// when no report is kept.
bool records_kept(const StationSetup& setup, int in_flight);

// A child the station does not start, as its record could not be kept: it has
// failed with the report's line as its reason, and no record is written for it.
void refuse_unrecorded(const StationSetup& setup, Child& child);

}  // namespace station
