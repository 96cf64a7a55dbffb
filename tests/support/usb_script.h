// How a scripted device answers a run: the scripted transport plays it, and the
// oracle works out what the run must do against it.
#pragma once

#include <map>
#include <string>
#include <vector>

struct UsbScript {
    int failed_searches = 0;     // the first K searches find nothing
    std::map<int, int> counts;   // write index (from 0) -> count returned instead of the length
    int gone_from = -1;          // from this write index on, every write moves nothing
    std::vector<std::string> units;  // the locations that a listing finds, all ready
};
