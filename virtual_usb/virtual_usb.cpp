// virtual-usb: runs a command against emulated USB units, with the real libusb
// underneath. A umockdev testbed lists the units; an ioctl handler here answers
// the usbfs calls libusb makes, records every bulk OUT transfer of each unit and
// injects the faults asked for. The command runs as a child in the testbed.
//
//   virtual-usb [--record DIR] [--account] [--user NAME] --unit SETTINGS... -- COMMAND [ARG...]
//
// SETTINGS is a comma-separated list, every key optional:
//   ids=2dff:d501      vendor and product (this is the default)
//   serial=TEXT        serial-number string; \xNN and \\ give any byte (a comma is \x2c)
//   open=no            libusb lists the unit but cannot open it (the node is a folder)
//   open=gone          the node is missing: libusb drops the unit once an open fails
//   open=denied        the node is mode 0600: only a child that is not root is refused
//   claim=busy         CLAIMINTERFACE fails with EBUSY, and so does every bulk transfer
//   string=stall       the serial-number request stalls
//   fault=I:KIND       bulk OUT transfer number I (from 0) of this unit; "I+" from I on.
//                      KIND: short:N (moves N bytes), zero, stall, gone (the device is
//                      gone from then on), hang[:N] (never completes; moved N when libusb
//                      gives up on it)
// Units are listed by libusb in the order given. --record writes DIR/unitN (N from 1),
// one line per event: "open", "claim 0 ok|busy", "string I ok|stall", and
// "bulk EP MOVED/LENGTH OUTCOME HEX" with the bytes submitted. --account prints what
// each unit received to standard error once the command has ended. --user runs the
// command as that user. The exit status is the command's.
#include <umockdev.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ftw.h>
#include <grp.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

enum class Fault { none, short_count, zero, stall, gone, hang };

struct FaultRule {
    unsigned index;
    bool onwards;
    Fault kind;
    int moved;
};

struct Unit {
    int number = 0;
    int bus = 0;
    unsigned vendor = 0x2dff;
    unsigned product = 0xd501;
    std::string serial;
    std::string open = "yes";
    bool claim_ok = true;
    bool string_stalls = false;
    std::vector<FaultRule> faults;
    std::string devnode;
    UMockdevIoctlBase* handler = nullptr;
    // Written by the testbed's worker thread, read once the command has ended.
    unsigned writes = 0;
    bool gone = false;
    std::vector<std::string> events;
};

constexpr unsigned serial_index = 3;

// The handler of every unit runs on the testbed's one worker thread; this guards
// the records against the main thread all the same.
std::mutex records_mutex;

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "virtual-usb: %s\n", message.c_str());
    std::exit(125);
}

std::string hex(const std::uint8_t* data, std::size_t length)
{
    std::string text;
    char digits[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", data[i]);
        text += digits;
    }
    return text;
}

std::string unescape(const std::string& text)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            bytes += '\\';
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            bytes += static_cast<char>(std::stoul(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

FaultRule parse_fault(const std::string& value)
{
    FaultRule rule{};
    char* rest = nullptr;
    rule.index = static_cast<unsigned>(std::strtoul(value.c_str(), &rest, 10));
    if (rest == value.c_str())
        fail("fault needs a transfer number: " + value);
    if (*rest == '+') {
        rule.onwards = true;
        ++rest;
    }
    const std::string kind = *rest == ':' ? rest + 1 : "";
    const auto colon = kind.find(':');
    const std::string name = kind.substr(0, colon);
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
    else
        fail("unknown fault: " + value);
    return rule;
}

Unit parse_unit(const std::string& settings, int number)
{
    Unit unit;
    unit.number = number;
    gchar** pairs = g_strsplit(settings.c_str(), ",", -1);
    for (gchar** pair = pairs; *pair; ++pair) {
        const std::string item = *pair;
        if (item.empty())
            continue;
        const auto equals = item.find('=');
        const std::string key = item.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        if (key == "ids" && std::sscanf(value.c_str(), "%4x:%4x", &unit.vendor, &unit.product) == 2)
            continue;
        if (key == "serial")
            unit.serial = unescape(value);
        else if (key == "open" && (value == "yes" || value == "no" || value == "gone" || value == "denied"))
            unit.open = value;
        else if (key == "claim" && (value == "ok" || value == "busy"))
            unit.claim_ok = value == "ok";
        else if (key == "string" && (value == "ok" || value == "stall"))
            unit.string_stalls = value == "stall";
        else if (key == "fault")
            unit.faults.push_back(parse_fault(value));
        else
            fail("cannot read unit setting: " + item);
    }
    g_strfreev(pairs);
    return unit;
}

// One device record for umockdev: sysfs attributes, the node, and the descriptors
// libusb reads from sysfs. Interface 0 has bulk OUT 0x02 and bulk IN 0x81.
std::string device_record(const Unit& unit)
{
    const std::uint8_t descriptors[] = {
        18, 1, 0x00, 0x02, 0, 0, 0, 64, std::uint8_t(unit.vendor), std::uint8_t(unit.vendor >> 8),
        std::uint8_t(unit.product), std::uint8_t(unit.product >> 8), 0x00, 0x01, 1, 2, serial_index, 1,
        9, 2, 32, 0, 1, 1, 0, 0x80, 50,
        9, 4, 0, 0, 2, 0xff, 0, 0, 0,
        7, 5, 0x02, 2, 64, 0, 0,
        7, 5, 0x81, 2, 64, 0, 0,
    };
    gchar* record = g_strdup_printf("P: /devices/usb%d\n"
                                    "N: bus/usb/%03d/001\n"
                                    "E: SUBSYSTEM=usb\n"
                                    "E: DEVTYPE=usb_device\n"
                                    "E: DEVNAME=/dev/bus/usb/%03d/001\n"
                                    "A: busnum=%d\\n\n"
                                    "A: devnum=1\\n\n"
                                    "H: descriptors=%s\n",
                                    unit.bus, unit.bus, unit.bus, unit.bus,
                                    hex(descriptors, sizeof descriptors).c_str());
    std::string text = record;
    g_free(record);
    return text;
}

// The URBs of one open file of a unit, as usbfs keeps them per file.
struct ClientUrbs {
    std::deque<UMockdevIoctlData*> done;
    struct Held {
        UMockdevIoctlData* urb;
        int moved;
    };
    std::vector<Held> held;
};

void free_client_urbs(gpointer data)
{
    auto* urbs = static_cast<ClientUrbs*>(data);
    for (UMockdevIoctlData* urb : urbs->done)
        g_object_unref(urb);
    for (const ClientUrbs::Held& held : urbs->held)
        g_object_unref(held.urb);
    delete urbs;
}

ClientUrbs& urbs_of(UMockdevIoctlClient* client, Unit& unit)
{
    auto* urbs = static_cast<ClientUrbs*>(g_object_get_data(G_OBJECT(client), "urbs"));
    if (!urbs) {
        urbs = new ClientUrbs;
        g_object_set_data_full(G_OBJECT(client), "urbs", urbs, free_client_urbs);
        unit.events.push_back("open");
    }
    return *urbs;
}

void set_result(UMockdevIoctlData* urb_data, int status, int moved)
{
    usbdevfs_urb result{};
    result.status = status;
    result.actual_length = moved;
    umockdev_ioctl_data_update(urb_data, offsetof(usbdevfs_urb, status),
                               reinterpret_cast<guint8*>(&result.status), sizeof result.status);
    umockdev_ioctl_data_update(urb_data, offsetof(usbdevfs_urb, actual_length),
                               reinterpret_cast<guint8*>(&result.actual_length), sizeof result.actual_length);
}

// Answers the standard string requests: language IDs, and the serial as UTF-16,
// one code unit per byte of the serial.
void answer_control(Unit& unit, usbdevfs_urb& urb, std::uint8_t* buffer, int& status, int& moved)
{
    const unsigned request = buffer[0] << 8 | buffer[1];
    const unsigned value = buffer[2] | buffer[3] << 8;
    const unsigned wanted = buffer[6] | buffer[7] << 8;
    std::vector<std::uint8_t> reply;
    if (request == 0x8006 && value == 0x0300) {
        reply = {4, 3, 0x09, 0x04};
    } else if (request == 0x8006 && value == (0x0300 | serial_index) && !unit.string_stalls) {
        reply = {std::uint8_t(2 + 2 * unit.serial.size()), 3};
        for (const char c : unit.serial)
            reply.insert(reply.end(), {std::uint8_t(c), 0});
    }
    if (request == 0x8006 && (value >> 8) == 3)
        unit.events.push_back("string " + std::to_string(value & 0xff) + (reply.empty() ? " stall" : " ok"));
    if (reply.empty()) {
        status = -EPIPE;
        moved = 0;
        return;
    }
    moved = static_cast<int>(std::min({reply.size(), std::size_t{wanted}, std::size_t(urb.buffer_length - 8)}));
    std::memcpy(buffer + 8, reply.data(), static_cast<std::size_t>(moved));
    status = 0;
}

const FaultRule* fault_at(const Unit& unit, unsigned index)
{
    for (const FaultRule& rule : unit.faults) {
        if (rule.index == index || (rule.onwards && index > rule.index))
            return &rule;
    }
    return nullptr;
}

// Returns false when the submit itself fails, with errno in `error`.
bool answer_bulk(Unit& unit, const usbdevfs_urb& urb, const std::uint8_t* buffer, ClientUrbs& urbs,
                 UMockdevIoctlData* urb_data, int& error)
{
    const unsigned index = unit.writes++;
    const FaultRule* rule = fault_at(unit, index);
    if (rule && rule->kind == Fault::gone)
        unit.gone = true;
    int status = 0;
    int moved = urb.buffer_length;
    const char* outcome = "ok";
    error = 0;
    if (!unit.claim_ok) {
        error = EBUSY;
        outcome = "busy";
    } else if (unit.gone) {
        error = ENODEV;
        outcome = "gone";
    } else if (rule && rule->kind == Fault::short_count) {
        moved = std::min(rule->moved, urb.buffer_length);
        outcome = "short";
    } else if (rule && rule->kind == Fault::zero) {
        moved = 0;
        outcome = "zero";
    } else if (rule && rule->kind == Fault::stall) {
        status = -EPIPE;
        moved = 0;
        outcome = "stall";
    } else if (rule && rule->kind == Fault::hang) {
        moved = std::min(rule->moved, urb.buffer_length);
        outcome = "hang";
    }
    if (error != 0)
        moved = 0;
    char head[64];
    std::snprintf(head, sizeof head, "bulk %02x %d/%d %s ", urb.endpoint, moved, urb.buffer_length, outcome);
    unit.events.push_back(head + hex(buffer, static_cast<std::size_t>(urb.buffer_length)));
    if (error != 0)
        return false;
    g_object_ref(urb_data);
    if (rule && rule->kind == Fault::hang) {
        urbs.held.push_back({urb_data, moved});
    } else {
        set_result(urb_data, status, moved);
        urbs.done.push_back(urb_data);
    }
    return true;
}

// Completing each URB at once keeps the handler simple: the reap that follows
// finds it done. Only a hanging transfer waits, for libusb to discard it.
void submit(Unit& unit, UMockdevIoctlClient* client, UMockdevIoctlData* arg, ClientUrbs& urbs)
{
    UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    auto& urb = *reinterpret_cast<usbdevfs_urb*>(urb_data->data);
    UMockdevIoctlData* buffer = urb.buffer_length > 0
        ? umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb.buffer_length), nullptr)
        : nullptr;
    if (!buffer) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL && urb.buffer_length >= 8) {
        int status = 0;
        int moved = 0;
        answer_control(unit, urb, buffer->data, status, moved);
        urb.status = status;
        urb.actual_length = moved;
        urbs.done.push_back(static_cast<UMockdevIoctlData*>(g_object_ref(urb_data)));
        umockdev_ioctl_client_complete(client, 0, 0);
    } else if ((urb.type == USBDEVFS_URB_TYPE_BULK || urb.type == USBDEVFS_URB_TYPE_INTERRUPT) && !(urb.endpoint & 0x80)) {
        int error = 0;
        if (answer_bulk(unit, urb, buffer->data, urbs, urb_data, error))
            umockdev_ioctl_client_complete(client, 0, 0);
        else
            umockdev_ioctl_client_complete(client, -1, error);
    } else {
        // Nothing is ever read from the device's bulk IN endpoint.
        unit.events.push_back("urb type " + std::to_string(urb.type) + " endpoint " + std::to_string(urb.endpoint));
        umockdev_ioctl_client_complete(client, -1, EINVAL);
    }
}

void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, ClientUrbs& urbs)
{
    if (urbs.done.empty()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return;
    }
    UMockdevIoctlData* urb_data = urbs.done.front();
    urbs.done.pop_front();
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    umockdev_ioctl_data_set_ptr(slot, 0, urb_data);
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(urb_data);
}

// libusb discards a URB when its timeout runs out, then reaps it as cancelled.
void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg, ClientUrbs& urbs)
{
    const gulong address = *reinterpret_cast<gulong*>(arg->data);
    for (auto held = urbs.held.begin(); held != urbs.held.end(); ++held) {
        if (held->urb->client_addr == address) {
            set_result(held->urb, -ENOENT, held->moved);
            urbs.done.push_back(held->urb);
            urbs.held.erase(held);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    Unit& unit = *static_cast<Unit*>(data);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const std::lock_guard lock(records_mutex);
    ClientUrbs& urbs = urbs_of(client, unit);
    switch (umockdev_ioctl_client_get_request(client)) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
        *reinterpret_cast<guint32*>(caps->data) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                                  USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        umockdev_ioctl_client_complete(client, 0, 0);
        break;
    }
    case USBDEVFS_CLAIMINTERFACE: {
        UMockdevIoctlData* number = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
        unit.events.push_back("claim " + std::to_string(*reinterpret_cast<unsigned*>(number->data)) +
                              (unit.claim_ok ? " ok" : " busy"));
        umockdev_ioctl_client_complete(client, unit.claim_ok ? 0 : -1, unit.claim_ok ? 0 : EBUSY);
        break;
    }
    case USBDEVFS_RELEASEINTERFACE:
        umockdev_ioctl_client_complete(client, 0, 0);
        break;
    case USBDEVFS_SUBMITURB:
        submit(unit, client, arg, urbs);
        break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        reap(client, arg, urbs);
        break;
    case USBDEVFS_DISCARDURB:
        discard(client, arg, urbs);
        break;
    default: {
        char line[48];
        std::snprintf(line, sizeof line, "ioctl %#lx refused", umockdev_ioctl_client_get_request(client));
        unit.events.push_back(line);
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
    }
    }
    return TRUE;
}

// A child that is not root must reach the nodes and sockets, and the preload
// makes its own sockets in the testbed for libusb's udev monitor.
int make_reachable(const char* path, const struct stat*, int type, FTW*)
{
    if (type != FTW_SL)
        g_chmod(path, type == FTW_D ? 0777 : 0666);
    return 0;
}

std::vector<std::uint8_t> bytes_of(const std::string& hex_text)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex_text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex_text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A few lines a person reads: what the unit took in, in the flasher's terms.
void print_account(const Unit& unit)
{
    std::string serial;
    for (const char c : unit.serial)
        serial += c >= 0x20 && c < 0x7f ? std::string(1, c) : "\\x" + hex(reinterpret_cast<const std::uint8_t*>(&c), 1);
    int opens = 0;
    int transfers = 0;
    int zero_bytes = 0;
    int whole_pages = 0;
    int chunks = -1;
    int first_page = -1;
    int last_page = -1;
    std::vector<std::string> lines;
    std::string trailer;
    for (const std::string& event : unit.events) {
        opens += event == "open";
        if (event.rfind("bulk ", 0) != 0)
            continue;
        ++transfers;
        int moved = 0;
        int length = 0;
        char outcome[16] = "";
        char data[300] = "";
        std::sscanf(event.c_str(), "bulk %*x %d/%d %15s %299s", &moved, &length, outcome, data);
        const std::vector<std::uint8_t> bytes = bytes_of(data);
        if (moved != length)
            lines.push_back("transfer " + std::to_string(transfers - 1) + ": moved " + std::to_string(moved) + " of " +
                            std::to_string(length) + " (" + outcome + ")");
        if (moved != length)
            continue;
        if (length == 12 && (bytes[0] == 0xe1 || bytes[0] == 0xe2))
            lines.push_back(std::string(bytes[0] == 0xe2 ? "erase all" : "erase") + ", header " + hex(&bytes[1], 11));
        else if (length == 1)
            ++zero_bytes;
        else if (length == 3 && bytes[0] == 0xe4) {
            chunks = 0;
            last_page = bytes[1] << 8 | bytes[2];
            first_page = first_page < 0 ? last_page : first_page;
        } else if (length == 64 && chunks >= 0 && ++chunks == 32)
            ++whole_pages;
        else if (length == 17 && bytes[0] == 0xe0)
            trailer = "trailer " + hex(&bytes[1], 16);
    }
    std::fprintf(stderr, "unit %d (%04x:%04x, serial \"%s\"): opened %d time%s, %d bulk OUT transfers\n", unit.number,
                 unit.vendor, unit.product, serial.c_str(), opens, opens == 1 ? "" : "s", transfers);
    if (zero_bytes > 0)
        lines.push_back(std::to_string(zero_bytes) + " zero bytes");
    if (first_page >= 0)
        lines.push_back(std::to_string(whole_pages) + " whole pages, numbered " + std::to_string(first_page) + " to " +
                        std::to_string(last_page));
    if (!trailer.empty())
        lines.push_back(trailer);
    for (const std::string& line : lines)
        std::fprintf(stderr, "  %s\n", line.c_str());
}

void write_record(const Unit& unit, const char* folder)
{
    std::string text;
    for (const std::string& event : unit.events)
        text += event + "\n";
    gchar* path = g_strdup_printf("%s/unit%d", folder, unit.number);
    if (!g_file_set_contents(path, text.c_str(), static_cast<gssize>(text.size()), nullptr))
        fail(std::string("cannot write ") + path);
    g_free(path);
}

int run_child(char** command, const char* user)
{
    gchar** environment = g_get_environ();
    const gchar* preload = g_environ_getenv(environment, "LD_PRELOAD");
    gchar* preloads = g_strconcat("libumockdev-preload.so.0", preload ? " " : "", preload ? preload : "", nullptr);
    environment = g_environ_setenv(environment, "LD_PRELOAD", preloads, TRUE);
    // A sanitizer-built command wants its runtime first; the preload comes first here.
    const gchar* asan = g_environ_getenv(environment, "ASAN_OPTIONS");
    gchar* asan_options = g_strconcat(asan ? asan : "", asan && *asan ? ":" : "", "verify_asan_link_order=0", nullptr);
    environment = g_environ_setenv(environment, "ASAN_OPTIONS", asan_options, TRUE);
    const passwd* account = user ? getpwnam(user) : nullptr;
    if (user && !account)
        fail(std::string("no such user: ") + user);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (account && (setgroups(0, nullptr) != 0 || setgid(account->pw_gid) != 0 || setuid(account->pw_uid) != 0))
            _exit(126);
        execvpe(command[0], command, environment);
        _exit(127);
    }
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    g_free(preloads);
    g_free(asan_options);
    g_strfreev(environment);
    if (child < 0)
        fail("cannot start the command");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<Unit> units;
    const char* record = nullptr;
    const char* user = nullptr;
    bool account = false;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string option = argv[i];
        if (option == "--unit" && i + 1 < argc)
            units.push_back(parse_unit(argv[++i], static_cast<int>(units.size()) + 1));
        else if (option == "--record" && i + 1 < argc)
            record = argv[++i];
        else if (option == "--user" && i + 1 < argc)
            user = argv[++i];
        else if (option == "--account")
            account = true;
        else
            fail("usage: virtual-usb [--record DIR] [--account] [--user NAME] --unit SETTINGS... -- COMMAND [ARG...]");
    }
    if (i + 1 >= argc)
        fail("no command given");
    if (units.size() > 9)
        fail("at most 9 units");

    // The ioctl sockets live under the testbed; their paths must stay short.
    const char* tmpdir = g_getenv("TMPDIR");
    if (tmpdir && std::strlen(tmpdir) > 40)
        g_setenv("TMPDIR", "/tmp", TRUE);
    UMockdevTestbed* testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    for (auto unit = units.begin(); unit != units.end(); ++unit) {
        // libusb lists the highest bus first: the first unit gets the highest.
        unit->bus = static_cast<int>(units.size()) + 1 - unit->number;
        char devnode[32];
        std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/%03d/001", unit->bus);
        unit->devnode = devnode;
        unit->handler = umockdev_ioctl_base_new();
        g_signal_connect(unit->handler, "handle-ioctl", G_CALLBACK(on_ioctl), &*unit);
        // The handler is in place before the device turns up.
        if (!umockdev_testbed_attach_ioctl(testbed, unit->devnode.c_str(), unit->handler, nullptr))
            fail("cannot attach to " + unit->devnode);
        if (!umockdev_testbed_add_from_string(testbed, device_record(*unit).c_str(), nullptr))
            fail("cannot add unit " + std::to_string(unit->number));
    }
    if (user)
        nftw(root, make_reachable, 16, FTW_PHYS);
    for (const Unit& unit : units) {
        const std::string node = root + unit.devnode;
        // An open that fails other than with ENOENT leaves the unit in libusb's list.
        if (unit.open == "no" && (g_unlink(node.c_str()) != 0 || g_mkdir(node.c_str(), 0755) != 0))
            fail("cannot take away " + node);
        else if (unit.open == "gone")
            g_unlink(node.c_str());
        else if (unit.open == "denied")
            g_chmod(node.c_str(), 0600);
    }

    const int status = run_child(argv + i + 1, user);

    {
        const std::lock_guard lock(records_mutex);
        for (const Unit& unit : units) {
            if (record)
                write_record(unit, record);
            if (account)
                print_account(unit);
        }
    }
    g_object_unref(testbed);
    for (Unit& unit : units)
        g_object_unref(unit.handler);
    g_free(root);
    return status;
}
