#include "tests/support/scripted_usb.h"

#include "tests/support/recorded_pauses.h"
#include "usb/usb.h"

#include <csignal>
#include <cstdio>
#include <string_view>
#include <utility>
#include <fcntl.h>
#include <unistd.h>

struct usb::UsbConnection {
    int unused;
};

namespace {
// The scripted units' IDs, the device's own rather than the driver's table of
// accepted IDs, as the oracle's listing spells them.
constexpr usb::UsbIdPair scripted_ids{0x2DFF, 0xD501};
usb::UsbConnection connection{};
UsbScript script;
Log log;
int searches = 0;
int writes = 0;
int log_fd = -1;

void record(std::string entry)
{
    if (log_fd >= 0) {
        const std::string line = entry + "\n";
        // One write per entry: nothing of it waits in a buffer when the process ends.
        if (write(log_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            log.push_back("cannot append to " + script.log_file);
    }
    log.push_back(std::move(entry));
}

// The signal lands while this call is under way.
void interrupt_if(int index, int at)
{
    if (index == at)
        std::raise(script.interrupt_signal);
}
// The script gives a state in the listing's words; the unit holds the fact.
void set_state(std::string_view words, usb::UsbUnit& unit)
{
    constexpr std::string_view error = "error ";
    const std::pair<std::string_view, usb::UsbState> states[] = {
        {"ready", usb::UsbState::ready},
        {"no permission", usb::UsbState::no_permission},
        {"busy", usb::UsbState::busy},
        {"not bound to WinUSB", usb::UsbState::not_bound_to_winusb},
        {"no driver installed", usb::UsbState::no_driver},
    };
    unit.state = usb::UsbState::error;
    for (const auto& [text, state] : states) {
        if (words == text)
            unit.state = state;
    }
    if (unit.state == usb::UsbState::error && words.starts_with(error))
        words.remove_prefix(error.size());
    std::snprintf(unit.error.data(), unit.error.size(), "%.*s", static_cast<int>(words.size()), words.data());
}
}  // namespace

void reset_usb(UsbScript next)
{
    script = std::move(next);
    log.clear();
    // The pauses land in the one log, between the searches and writes they follow.
    recorded_pauses().clear();
    note_pauses([](std::chrono::microseconds length) { record(pause_line(length)); });
    searches = 0;
    writes = 0;
    if (log_fd >= 0)
        close(log_fd);
    log_fd =
        script.log_file.empty() ? -1 : open(script.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
}

const Log& usb_log()
{
    return log;
}

// Replaces a back-end's search.
usb::UsbConnection* usb::open_usb(const char* serial, const char* port)
{
    record(search_line(serial, port));
    const int index = searches++;
    interrupt_if(index, script.interrupt_at_search);
    return index < script.failed_searches ? nullptr : &connection;
}

// Replaces the description of the open unit: the script's first unit, or "1"
// with no serial when it lists none.
void usb::describe_usb(usb::UsbConnection&, usb::UsbUnit& unit)
{
    unit = usb::UsbUnit{};
    std::snprintf(unit.location.data(), unit.location.size(), "%s",
                  script.units.empty() ? "1" : script.units.front().c_str());
    unit.ids = scripted_ids;
    std::snprintf(unit.serial.data(), unit.serial.size(), "%s", unit_serial(script, 0).c_str());
}

// Replaces a back-end's listing: the script's units, as it describes them.
int usb::list_usb(std::span<usb::UsbUnit> units, std::span<const usb::UsbUnit>)
{
    const int count = static_cast<int>(script.units.size());
    for (std::size_t i = 0; i < script.units.size() && i < units.size(); ++i) {
        units[i] = usb::UsbUnit{};
        std::snprintf(units[i].location.data(), units[i].location.size(), "%s", script.units[i].c_str());
        units[i].ids = scripted_ids;
        std::snprintf(units[i].serial.data(), units[i].serial.size(), "%s", unit_serial(script, i).c_str());
        set_state(unit_state(script, i), units[i]);
    }
    return count;
}

int usb::count_usb(const char* serial)
{
    return units_matching(script, serial);
}

// No unit here has a driver of its own to be bound to.
bool usb::usb_unit_not_bound(const char*, const char*)
{
    return false;
}

const char* usb::usb_library_version()
{
    return script.library_version.c_str();
}

// Replaces a back-end's bulk OUT transfer.
int usb::write_usb(usb::UsbConnection& used, std::span<const std::uint8_t> data, unsigned timeout_ms)
{
    if (&used != &connection)
        record("write on a connection that open_usb never gave");
    record(write_line(timeout_ms, data));
    const int index = writes++;
    interrupt_if(index, script.interrupt_at_write);
    if (script.gone_from >= 0 && index >= script.gone_from)
        return 0;
    const auto count = script.counts.find(index);
    return count != script.counts.end() ? count->second : static_cast<int>(data.size());
}
