#include "tests/support/scripted_usb.h"

#include "flasher/pause.h"
#include "usb/usb.h"

struct UsbConnection {
    int unused;
};

namespace {
UsbConnection connection{};
UsbScript script;
Log log;
int searches = 0;
int writes = 0;
} // namespace

void reset_usb(UsbScript next)
{
    script = std::move(next);
    log.clear();
    searches = 0;
    writes = 0;
}

const Log& usb_log()
{
    return log;
}

// Stands in for a back-end's search.
UsbConnection* open_usb(const char* serial, const char* port)
{
    log.push_back(search_line(serial, port));
    return searches++ < script.failed_searches ? nullptr : &connection;
}

// Stands in for a back-end's listing: the script's units, all ready.
int list_usb(std::span<UsbUnit> units)
{
    const int count = static_cast<int>(script.units.size());
    for (std::size_t i = 0; i < script.units.size() && i < units.size(); ++i) {
        units[i] = UsbUnit{};
        std::snprintf(units[i].location.data(), units[i].location.size(), "%s", script.units[i].c_str());
        units[i].ids = usb_ids[0];
        std::snprintf(units[i].state.data(), units[i].state.size(), "ready");
        units[i].ready = true;
    }
    return count;
}

int count_usb(const char*)
{
    return static_cast<int>(script.units.size());
}

const char* usb_library_version()
{
    return "";
}

// Stands in for a back-end's bulk OUT transfer.
int write_usb(UsbConnection& used, std::span<const std::uint8_t> data, unsigned timeout_ms)
{
    if (&used != &connection)
        log.push_back("write on a connection that open_usb never gave");
    log.push_back(write_line(timeout_ms, data));
    const int index = writes++;
    if (script.gone_from >= 0 && index >= script.gone_from)
        return 0;
    const auto count = script.counts.find(index);
    return count != script.counts.end() ? count->second : static_cast<int>(data.size());
}

// Stands in for the platform's sleep: records instead of waiting.
void pause_for(std::chrono::microseconds length)
{
    log.push_back(pause_line(length));
}
