/*
 * Turns the text of one unit's settings into a Unit. parse_unit() fills in the default IDs, splits
 * the text at commas and gives each key and value to read_setting(), which picks the parser for
 * the key and lets it write into the unit. A value that cannot be read comes back as false, and
 * parse_unit() then ends the run with the whole item in the message; parse_fault() ends the run
 * itself. A repeated key overwrites the earlier value, but fault=, attach=, detach= and ready= add
 * to lists that keep the given order, and location= is taken only once.
 */
#include "virtual_usb/units.h"

#include "virtual_usb/wire.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace virtual_usb {

namespace {

// A unit sits at most 7 ports deep: no bus nests hubs further, and libusb
// gives no longer port path.
constexpr std::size_t max_depth = 7;

// The signals a setting may name: those that end, stop or go on with a run.
constexpr std::pair<std::string_view, int> signal_names[] = {{"INT", SIGINT},   {"TERM", SIGTERM}, {"HUP", SIGHUP},
                                                             {"QUIT", SIGQUIT}, {"KILL", SIGKILL}, {"STOP", SIGSTOP},
                                                             {"CONT", SIGCONT}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}};

// The name is matched exactly, in capitals and without SIG. 0 is no signal's number, so callers
// test for it to refuse a name that is not in the table.
int parse_signal(std::string_view name)
{
    for (const auto& [text, number] : signal_names) {
        if (name == text)
            return number;
    }
    return 0;
}

// Undoes the escapes in one pass from left to right. A doubled backslash is tried first, so \\x2c
// gives the four characters \x2c and not a comma. A backslash that starts neither form stays as it
// is, as does \x with fewer than two characters after it.
std::string unescape(const std::string& text)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            bytes += '\\';
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            bytes += static_cast<char>(std::stoul(text.substr(i + 2, 2), nullptr, 16));
            // With the loop's own step this passes all four characters of the escape.
            i += 3;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

// Reads I[+]:KIND with an optional part after a second colon. For 3+:short:10, strtoul stops at
// the plus sign with index 3, the plus sets onwards, kind becomes short:10, name is short and
// moved is 10. A rule that cannot be read ends the run here, so the caller gets only complete
// rules.
FaultRule parse_fault(const std::string& value)
{
    FaultRule rule;
    char* rest = nullptr;
    rule.index = static_cast<unsigned>(std::strtoul(value.c_str(), &rest, 10));
    if (rest == value.c_str())
        fail("fault needs a transfer number: " + value);
    if (*rest == '+') {
        rule.onwards = true;
        ++rest;
    }
    // Without a colon after the number, kind stays empty, matches no name below and is refused: 5
    // or 5+ alone is not a rule.
    const std::string kind = *rest == ':' ? rest + 1 : "";
    const auto colon = kind.find(':');
    const std::string name = kind.substr(0, colon);
    // Set before the kind is known. atoi gives 0 for text that is not a number, so signal:INT
    // leaves moved at 0, as does a plain hang.
    rule.moved = colon == std::string::npos ? 0 : std::atoi(kind.c_str() + colon + 1);
    if (name == "short" && colon != std::string::npos)
        rule.kind = Fault::short_count;
    else if (name == "zero")
        rule.kind = Fault::zero;
    else if (name == "stall")
        rule.kind = Fault::stall;
    else if (name == "gone")
        rule.kind = Fault::gone;
    else if (name == "hang")
        rule.kind = Fault::hang;
    else if ((name == "signal" || name == "signal-all") && colon != std::string::npos &&
             (rule.signal = parse_signal(kind.substr(colon + 1))) != 0)
        rule.kind = name == "signal" ? Fault::signal : Fault::signal_all;
    else
        fail("unknown fault: " + value);
    return rule;
}

// One number of a location, 1 to 255: what libusb keeps of a bus or a port.
bool read_number(std::string_view& text, int& number)
{
    // Reads at most four digits, enough to tell that a number is above 255 and too few to overflow
    // an int. The digits read are taken off the front of text even when the number is refused, so
    // the caller goes on at the separator.
    number = 0;
    std::size_t digits = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9')
        number = number * 10 + (text[digits++] - '0');
    text.remove_prefix(digits);
    return digits > 0 && number >= 1 && number <= 255;
}

// B-P[.P...]: the bus, then the port on each hub from the root hub down.
bool parse_location(std::string_view text, Unit& unit)
{
    // For 3-1.4 the bus is 3 and the ports are 1 and 4. The separator is a dash for the first port
    // and a dot from then on, so 3-1-4 stops the loop with -4 left over, and the test for empty
    // text at the end refuses it.
    if (!read_number(text, unit.bus) || text.empty() || text[0] != '-')
        return false;
    char separator = '-';
    while (!text.empty() && text[0] == separator) {
        text.remove_prefix(1);
        int port = 0;
        // The depth is checked before the port is added, so seven ports fit and an eighth is
        // refused.
        if (!read_number(text, port) || unit.ports.size() == max_depth)
            return false;
        unit.ports.push_back(port);
        separator = '.';
    }
    return text.empty();
}

// Leaves open as it was when the value is none of the names.
bool parse_opening(const std::string& value, Opening& open)
{
    constexpr std::pair<std::string_view, Opening> names[] = {
        {"yes", Opening::yes}, {"no", Opening::no}, {"gone", Opening::gone}, {"denied", Opening::denied}};
    for (const auto& [name, opening] : names) {
        if (value == name) {
            open = opening;
            return true;
        }
    }
    return false;
}

// SECONDS (a decimal number), USR1 or bulk:N.
bool parse_change(Change::Kind kind, const std::string& value, std::vector<Change>& changes)
{
    Change change;
    change.kind = kind;
    if (value == "USR1") {
        change.when = Change::on_signal;
    } else if (value.starts_with("bulk:")) {
        change.when = Change::after_bulk;
        char* rest = nullptr;
        const char* count = value.c_str() + 5;
        change.bulk = static_cast<unsigned>(std::strtoul(count, &rest, 10));
        // strtoul would skip spaces and take a sign, turning -1 into a huge count, so the first
        // character must be a digit. Nothing may follow the number either.
        if (*count < '0' || *count > '9' || *rest != '\0')
            return false;
    } else {
        char* rest = nullptr;
        change.at = std::strtod(value.c_str(), &rest);
        // An empty value has to be tested for by itself, as strtod leaves rest at its end and
        // gives 0. The comparison is written as a negation so that it refuses NaN, which strtod
        // also reads, along with negative times.
        if (value.empty() || *rest != '\0' || !(change.at >= 0))
            return false;
    }
    // The place in this list is the order in which the schedule makes the changes, whatever their
    // times: with detach=5,attach=2 the attach waits for the detach.
    changes.push_back(change);
    return true;
}

// One KEY=VALUE of a --unit; false when it is not one.
bool read_setting(const std::string& key, const std::string& value, Unit& unit)
{
    // The %c matches only when something follows the product, which makes the result 3 instead of
    // 2: 1d6b:0002 is taken and 1d6b:0002x is refused.
    char rest = 0;
    if (key == "ids")
        return std::sscanf(value.c_str(), "%4x:%4x%c", &unit.vendor, &unit.product, &rest) == 2;
    // Where the value is tested together with the key, a known key with another value, such as
    // claim=maybe, matches no branch and ends at the last else, just as an unknown key does.
    if (key == "serial")
        unit.serial = unescape(value);
    else if (key == "open")
        return parse_opening(value, unit.open);
    else if (key == "claim" && (value == "ok" || value == "busy"))
        unit.claim_ok = value == "ok";
    else if (key == "string" && (value == "ok" || value == "stall"))
        unit.string_stalls = value == "stall";
    else if (key == "fault")
        unit.faults.push_back(parse_fault(value));
    else if (key == "open-signal")
        return (unit.open_signal = parse_signal(value)) != 0;
    else if (key == "location")
        return unit.bus == 0 && parse_location(value, unit);
    else if (key == "attach")
        return parse_change(Change::attach, value, unit.changes);
    else if (key == "detach")
        return parse_change(Change::detach, value, unit.changes);
    else if (key == "ready")
        return parse_change(Change::ready, value, unit.changes);
    else
        return false;
    return true;
}

// unit_settings_help() from the default IDs on.
constexpr const char* settings_help_after_ids =
    ", the first the flasher accepts)\n"
    "  serial=TEXT           the serial-number string (default empty); \\xNN gives any byte,\n"
    "                        \\\\ a backslash, \\x2c a comma\n"
    "  location=B-P[.P...]   the unit's place as Linux names it in sysfs: bus B, port P of its\n"
    "                        root hub, then the port on each hub below it, 1 to 255, at most 7\n"
    "                        ports; the hubs on the way are added (IDs 1d6b:0002). Units may\n"
    "                        share a bus and hubs, and may be given in any order: libusb lists\n"
    "                        them by their sysfs paths, the last first. Default: the unit is\n"
    "                        itself the root device of a bus of its own, at address 1, with no\n"
    "                        port numbers; the K units without location= take the K lowest buses\n"
    "                        no located unit uses, the first of them the highest bus\n"
    "  open=yes|no|gone|denied\n"
    "                        no: libusb lists the unit but cannot open it (the node is a folder);\n"
    "                        gone: the node is missing, libusb drops the unit once an open fails;\n"
    "                        denied: the node is mode 0600, a command that is not root is refused\n"
    "  claim=ok|busy         busy: claiming an interface fails with EBUSY, and so does every\n"
    "                        bulk transfer. With ok, as in Linux, one open file at a time holds\n"
    "                        an interface: another file's claim of it, and its bulk transfers,\n"
    "                        fail with EBUSY until the holder releases it or is closed\n"
    "  string=ok|stall       stall: the serial-number request stalls\n"
    "  fault=I[+]:KIND       bulk OUT transfer number I (from 0) of this unit, or I and every one\n"
    "                        after it with \"+\"; KIND is short:N (moves N bytes), zero, stall,\n"
    "                        gone (the unit is gone from then on), hang[:N] (never completes;\n"
    "                        moved N when libusb gives up on it), signal:NAME (the signal goes\n"
    "                        to the process that submitted the transfer as it arrives; then the\n"
    "                        transfer completes as without a fault), signal-all:NAME (the same,\n"
    "                        but to COMMAND and every process below it, as a terminal's Ctrl-C\n"
    "                        reaches a whole job). The first rule that covers a transfer\n"
    "                        applies; the setting may be given several times\n"
    "  open-signal=NAME      the signal goes to the process that opens the unit, the first time\n"
    "                        one does, while it opens it\n"
    "  attach=WHEN           the unit is attached then; a unit whose first attach= or\n"
    "                        detach= is an attach= is not there at the start\n"
    "  detach=WHEN           the unit is detached then: its node and sysfs entry go, and\n"
    "                        every transfer still coming fails as unplugged (gone).\n"
    "                        attach= and detach= may be given several times, in the order they\n"
    "                        happen; each attach after a detach is a new attachment, at the\n"
    "                        same place with the next device address on its bus\n"
    "  ready=WHEN            with open=denied: the node is given to everyone then (mode 0666),\n"
    "                        as udev does a moment after a unit appears\n"
    "WHEN is SECONDS after COMMAND started; USR1, when virtual-usb gets a SIGUSR1 (kill -USR1);\n"
    "or bulk:N, once the unit has taken N bulk OUT transfers, counted as fault= counts them (a\n"
    "detach then fails every transfer after the N-th, however soon it comes). A unit's changes\n"
    "happen in the order given, each once the one before it has: a time already past then\n"
    "comes due at once. Each SIGUSR1 makes the next change of the first unit whose next change\n"
    "waits for one happen.\n"
    "NAME is INT, TERM, HUP, QUIT, KILL, STOP, CONT, USR1 or USR2.\n";

}  // namespace

// The first attach or detach tells how the unit starts, since it can only be detached if it is
// there. A ready says nothing about that and is passed over: ready=1,detach=5 starts attached,
// attach=2,detach=5 does not, and a unit without changes does.
bool attached_at_start(const Unit& unit)
{
    for (const Change& change : unit.changes) {
        if (change.kind != Change::ready)
            return change.kind == Change::detach;
    }
    return true;
}

// Does not return, and callers rely on that: they have no path of their own for the failed case.
// std::exit does not unwind the stack, so the destructors of the callers' local objects do not
// run.
void fail(const std::string& message)
{
    std::fprintf(stderr, "virtual-usb: %s\n", message.c_str());
    std::exit(125);
}

// The way back from parse_signal(), with a question mark for a signal outside the table. The
// view's data can be returned as a C string because each view covers a whole string literal, which
// ends in a null character and lasts as long as the program.
const char* signal_name(int signal)
{
    for (const auto& [text, number] : signal_names) {
        if (number == signal)
            return text.data();
    }
    return "?";
}

// Writes what parse_location() reads: bus 3 with ports 1 and 4 gives 3-1.4. The topology also
// calls it with only the first ports of a unit, to name the hubs on the way.
std::string location_name(int bus, const std::vector<int>& ports)
{
    std::string name = std::to_string(bus);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        name += i == 0 ? '-' : '.';
        name += std::to_string(ports[i]);
    }
    return name;
}

Unit parse_unit(const std::string& settings, int number)
{
    Unit unit;
    unit.number = number;
    // Set before the settings are read, so that ids= can replace them.
    unit.vendor = wire::vendor;
    unit.product = wire::product;
    std::size_t start = 0;
    // Equality is let in for the empty item after a final comma and for empty settings. That item
    // is skipped, so empty settings give a unit with the defaults. After the last item start is
    // one past the size, which ends the loop.
    while (start <= settings.size()) {
        const std::size_t end = std::min(settings.find(',', start), settings.size());
        const std::string item = settings.substr(start, end - start);
        start = end + 1;
        if (item.empty())
            continue;
        // Only the first equals sign divides the item, so serial=a=b gives the value a=b. An item
        // without one is a key with an empty value.
        const auto equals = item.find('=');
        const std::string key = item.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        if (!read_setting(key, value, unit))
            fail("cannot read unit setting: " + item);
    }
    return unit;
}

// The default IDs are printed from the same constants that parse_unit() starts with, so the help
// follows when they change.
std::string unit_settings_help()
{
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", wire::vendor, wire::product);
    return std::string("SETTINGS is a comma-separated list, every key optional:\n"
                       "  ids=VVVV:PPPP         vendor and product, in hex (default ") +
           ids + settings_help_after_ids;
}

}  // namespace virtual_usb
