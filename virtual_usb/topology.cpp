#include "virtual_usb/topology.h"

#include "virtual_usb/descriptors.h"

#include <set>
#include <string>

namespace virtual_usb {

namespace {

// The sysfs path of each hub on the way to a unit, from the root hub down.
std::vector<std::string> hubs_above(const Unit& unit)
{
    std::vector<std::string> hubs{"/devices/usb" + std::to_string(unit.bus)};
    for (std::size_t depth = 1; depth < unit.ports.size(); ++depth) {
        const std::vector<int> ports(unit.ports.begin(), unit.ports.begin() + static_cast<std::ptrdiff_t>(depth));
        hubs.push_back(hubs.back() + "/" + location_name(unit.bus, ports));
    }
    return hubs;
}

// The buses for the units without a location, the highest first.
std::vector<int> free_buses(const std::vector<Unit>& units)
{
    std::set<int> located_buses;
    int unlocated = 0;
    for (const Unit& unit : units) {
        if (unit.bus != 0)
            located_buses.insert(unit.bus);
        else
            ++unlocated;
    }
    std::vector<int> buses;
    for (int bus = 1; static_cast<int>(buses.size()) < unlocated; ++bus) {
        if (!located_buses.contains(bus))
            buses.insert(buses.begin(), bus);
    }
    return buses;
}

// libusb lists by the sysfs paths whatever the order the units were added in,
// so only a unit at or below another cannot be placed.
void check_apart(const std::vector<Unit>& units)
{
    for (const Unit& unit : units) {
        for (const Unit& other : units) {
            if (&other != &unit && (other.syspath == unit.syspath || other.syspath.rfind(unit.syspath + "/", 0) == 0))
                fail("unit " + std::to_string(other.number) + " at /sys" + other.syspath +
                     " cannot sit at or below unit " + std::to_string(unit.number) + " at /sys" + unit.syspath);
        }
    }
}

}  // namespace

void place_units(std::vector<Unit>& units)
{
    const std::vector<int> buses = free_buses(units);
    auto next_free = buses.begin();
    for (Unit& unit : units) {
        if (unit.bus == 0) {
            unit.bus = *next_free++;
            unit.syspath = "/devices/usb" + std::to_string(unit.bus);
        } else {
            unit.syspath = hubs_above(unit).back() + "/" + location_name(unit.bus, unit.ports);
        }
    }
    check_apart(units);
}

void add_hubs(UMockdevTestbed* testbed, const std::vector<Unit>& units, std::map<int, int>& last_address)
{
    std::set<std::string> hubs;
    for (const Unit& unit : units) {
        if (unit.ports.empty())
            continue;
        for (const std::string& path : hubs_above(unit)) {
            if (!hubs.insert(path).second)
                continue;
            const Device hub{path, unit.bus, ++last_address[unit.bus]};
            if (!umockdev_testbed_add_from_string(testbed, device_text(hub, hub_descriptors()).c_str(), nullptr))
                fail("cannot add the hub at /sys" + path);
        }
    }
}

}  // namespace virtual_usb
