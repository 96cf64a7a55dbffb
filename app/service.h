// --service: the --watch station run by the platform's service manager
// (Windows: the service control manager), which starts it, stops it as a
// Ctrl-C would, and restarts it when it has crashed.
#pragma once

#include "flasher/outcome.h"

#include <functional>

namespace app {

// Runs `station` as the service and says how it ended. A stop by the service
// manager ends it as it ends the station, cleanly: status 0, not as an
// interrupt. Where there is no such service (POSIX), it says so instead,
// status 1.
flasher::Outcome run_as_service(const std::function<flasher::Outcome()>& station);

}  // namespace app
