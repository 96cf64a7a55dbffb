// No --service on POSIX: systemd runs the station as it is (docs/stations.md).
#include "app/service.h"

#include "flasher/say.h"

namespace app {

flasher::Outcome run_as_service(const std::function<flasher::Outcome()>&)
{
    flasher::say("--service is flasher-winusb's, for a Windows service; run --watch under systemd instead\n");
    return {.status = 1};
}

}  // namespace app
