/*
 * Collects what happens to the emulated units during a run and turns it into text. The record_
 * functions append a line to the unit's own events, and some also to two lists shared by all
 * units, one of opens and closes and one of timed moments; bulk transfers are kept whole as well.
 * After the run, write_record dumps these lists to files, while print_account replays the kept
 * transfers through a small state machine to tell which pages arrived. Nothing here locks
 * records_mutex, so whoever calls in while other threads may be recording has to hold it.
 */
#include "virtual_usb/record.h"

#include "virtual_usb/wire.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <span>
#include <unistd.h>

namespace virtual_usb {

std::mutex records_mutex;

namespace {

// Every open and close of all units, in order.
std::vector<std::string> opens;

// The moments of each unit's changes and of the first bulk transfer of each
// attachment, in seconds on the monotonic clock since virtual-usb started.
std::vector<std::string> times;
// Set during static initialisation, before main runs; a steady clock keeps the differences right
// when the wall clock is changed.
const auto started = std::chrono::steady_clock::now();
std::map<unsigned, bool> transferred;  // by unit number: this attachment has had its first transfer

void note_time(const Unit& unit, const std::string& what)
{
    // Only the time and unit number go through the fixed buffer; `what` is appended as a string,
    // so its length does not matter. A line reads like "1.250000 unit2 detached".
    const std::chrono::duration<double> since = std::chrono::steady_clock::now() - started;
    char line[96];
    std::snprintf(line, sizeof line, "%.6f unit%u ", since.count(), static_cast<unsigned>(unit.number));
    times.push_back(line + what);
}

std::string hex(std::span<const std::uint8_t> bytes)
{
    std::string text;
    char digits[3];
    for (const std::uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// The request behind these bytes when they are an erase: whether it erases all,
// and its header.
bool read_erase(const std::vector<std::uint8_t>& bytes, bool& all, std::span<const std::uint8_t>& header)
{
    // The size is compared first, so bytes[0] is not read from an empty transfer. The outputs are
    // set only when this returns true.
    if (bytes.size() != wire::erase_size || (bytes[0] != wire::erase && bytes[0] != wire::erase_all))
        return false;
    all = bytes[0] == wire::erase_all;
    // A view into `bytes`, not a copy: it must be used while the transfer's bytes still exist.
    header = std::span(bytes).subspan(1);
    return true;
}

// A page header numbers a page the unit holds.
bool read_page_header(const std::vector<std::uint8_t>& bytes, int& page)
{
    if (bytes.size() != wire::page_header_size || bytes[0] != wire::page_header)
        return false;
    // The number is big-endian: bytes 01 02 after the tag give 1 << 8 | 2 = 258. It is written
    // even when the range check below fails, so callers must look at the result first.
    page = bytes[1] << 8 | bytes[2];
    return page < static_cast<int>(wire::pages_held);
}

bool read_trailer(const std::vector<std::uint8_t>& bytes)
{
    return bytes.size() == wire::trailer_size && bytes[0] == wire::trailer;
}

// The serial as the program shows it, every byte outside printable ASCII as \xNN.
std::string shown(const std::string& text)
{
    std::string escaped;
    char digits[5];
    for (const char c : text) {
        // Without the cast a signed char such as 0xE9 would be negative, and would be printed as
        // ffffffe9, cut to fit the buffer.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7E) {
            escaped += c;
        } else {
            std::snprintf(digits, sizeof digits, "\\x%02x", byte);
            escaped += digits;
        }
    }
    return escaped;
}

// What the unit took in, in the flasher's terms, read transfer by transfer. A
// page counts once all its bytes came in; of a page cut short, how many did.
struct Account {
    int zero_bytes = 0;
    int whole_pages = 0;
    // Page 0 is a valid number, so -1 stands for no whole page yet.
    int first_whole = -1;
    int last_whole = -1;
    int page = -1;       // the page under way; none before the first page header
    int page_bytes = 0;  // of it, those that came in
    std::vector<std::string> lines;
    // Kept apart from lines so that it can be printed last; a later trailer replaces an earlier
    // one.
    std::string trailer;
};

// Said where it was cut short: the next request, or the end.
void say_part_page(Account& account)
{
    // Does nothing when no page is under way, so it can be called at every boundary. A page whose
    // header came without any data is still told, as 0 bytes.
    if (account.page >= 0)
        account.lines.push_back("part of page " + std::to_string(account.page) + ": " +
                                std::to_string(account.page_bytes) + " of " + std::to_string(wire::page_size) +
                                " bytes");
    account.page = -1;
}

// A transfer that moved all its bytes; `chunk`: it is the size of a page's
// chunk, and a page is under way.
void take_whole_transfer(Account& account, const std::vector<std::uint8_t>& bytes, bool chunk)
{
    bool all = false;
    std::span<const std::uint8_t> header;
    int number = 0;
    // The order of the tests matters: requests are recognised by size and first byte before a
    // transfer is taken for page data. An erase or a new page header also ends the page under way,
    // which is therefore reported first.
    if (read_erase(bytes, all, header)) {
        say_part_page(account);
        account.lines.push_back(std::string(all ? "erase all" : "erase") + ", header " + hex(header));
    } else if (bytes.size() == 1 && bytes[0] == wire::zero_byte)
        ++account.zero_bytes;
    else if (read_page_header(bytes, number)) {
        say_part_page(account);
        account.page = number;
        account.page_bytes = 0;
    } else if (chunk &&
               (account.page_bytes += static_cast<int>(wire::chunk_size)) == static_cast<int>(wire::page_size)) {
        ++account.whole_pages;
        account.first_whole = account.first_whole < 0 ? account.page : account.first_whole;
        // The page finished most recently, not the highest: pages 5 and then 2 are told as "5 to
        // 2".
        account.last_whole = account.page;
        account.page = -1;
    } else if (read_trailer(bytes))
        account.trailer = "trailer " + hex(std::span(bytes).subspan(1));
}

// Transfer number `index` of the unit.
void take_transfer(Account& account, const Transfer& transfer, std::size_t index)
{
    // Judged by the bytes submitted, not those moved, so a chunk cut short is still known as page
    // data.
    const bool chunk = transfer.bytes.size() == wire::chunk_size && account.page >= 0;
    if (transfer.moved == transfer.length) {
        take_whole_transfer(account, transfer.bytes, chunk);
        return;
    }
    // An incomplete transfer is never read as a request: a page header cut short leaves the
    // earlier page under way. Of a chunk, the bytes that did move are added to the page, so they
    // show in its part-page line.
    account.lines.push_back("transfer " + std::to_string(index) + ": moved " + std::to_string(transfer.moved) + " of " +
                            std::to_string(transfer.length) + " (" + transfer.outcome + ")");
    if (chunk)
        account.page_bytes += transfer.moved;
}

void write_lines(const std::vector<std::string>& lines, const std::string& path)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    // GLib writes a temporary file and renames it over the path, so an existing file is replaced
    // as a whole. An empty list gives an empty file.
    if (!g_file_set_contents(path.c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr))
        fail("cannot write " + path);
}

}  // namespace

void record_open(Unit& unit)
{
    // A running total for print_account; record_close does not lower it.
    ++unit.opens;
    unit.events.push_back("open");
    // The same event goes to the shared list, since the units' separate lists cannot show the
    // order between units.
    opens.push_back("unit" + std::to_string(unit.number) + " open");
}

void record_close(Unit& unit)
{
    unit.events.push_back("close");
    opens.push_back("unit" + std::to_string(unit.number) + " close");
}

void record_claim(Unit& unit, unsigned interface, bool ok)
{
    unit.events.push_back("claim " + std::to_string(interface) + (ok ? " ok" : " busy"));
}

void record_release(Unit& unit, unsigned interface, bool held)
{
    unit.events.push_back("release " + std::to_string(interface) + (held ? " ok" : " not held"));
}

void record_signal(Unit& unit, int signal, bool sent, bool to_all)
{
    unit.events.push_back(std::string("signal ") + signal_name(signal) + (to_all ? " to all" : "") +
                          (sent ? "" : " not sent"));
}

void record_string(Unit& unit, unsigned index, bool ok)
{
    unit.events.push_back("string " + std::to_string(index) + (ok ? " ok" : " stall"));
}

// Takes the transfer by value, so it can be moved into the unit's list. That move has to stay
// last, because the event line and its hex are made from the same object.
void record_transfer(Unit& unit, Transfer transfer)
{
    char head[64];
    std::snprintf(head, sizeof head, "bulk %02x %d/%d %s ", transfer.endpoint, transfer.moved, transfer.length,
                  transfer.outcome);
    unit.events.push_back(head + hex(transfer.bytes));
    // A unit without an entry reads as false, so one attached from the start needs no setup.
    if (!transferred[static_cast<unsigned>(unit.number)]) {
        transferred[static_cast<unsigned>(unit.number)] = true;
        note_time(unit, "first bulk");
    }
    unit.transfers.push_back(std::move(transfer));
}

void record_refused_urb(Unit& unit, unsigned type, unsigned endpoint)
{
    unit.events.push_back("urb type " + std::to_string(type) + " endpoint " + std::to_string(endpoint));
}

void record_change(Unit& unit, const std::string& what)
{
    unit.events.push_back(what);
    note_time(unit, what);
    // Only a text that begins with "attached" (the address follows it) starts a new attachment.
    // Attach, bulk, bulk, detach, attach, bulk thus gives two "first bulk" lines.
    if (what.rfind("attached", 0) == 0)
        transferred[static_cast<unsigned>(unit.number)] = false;
}

void record_refused_ioctl(Unit& unit, unsigned long request)
{
    char line[48];
    // The longest line, with 16 hex digits, is 6 + 18 + 8 = 32 characters, which fits. A request
    // 0x5512 gives "ioctl 0x5512 refused".
    std::snprintf(line, sizeof line, "ioctl %#lx refused", request);
    unit.events.push_back(line);
}

void prepare_record(const char* dir)
{
    // An existing folder counts as success for GLib, so access is asked as well: creating files in
    // a folder takes both write and search permission.
    if (g_mkdir_with_parents(dir, 0755) != 0 || access(dir, W_OK | X_OK) != 0)
        fail(std::string("cannot make the record folder ") + dir);
}

void write_record(const std::vector<Unit>& units, const char* dir)
{
    for (const Unit& unit : units)
        write_lines(unit.events, std::string(dir) + "/unit" + std::to_string(unit.number));
    write_lines(opens, std::string(dir) + "/opens");
    write_lines(times, std::string(dir) + "/times");
}

void print_account(const Unit& unit)
{
    Account account;
    for (std::size_t i = 0; i < unit.transfers.size(); ++i)
        take_transfer(account, unit.transfers[i], i);
    std::fprintf(stderr, "unit %d (%04x:%04x, serial \"%s\"): opened %d time%s, %zu bulk OUT transfers\n", unit.number,
                 unit.vendor, unit.product, shown(unit.serial).c_str(), unit.opens, unit.opens == 1 ? "" : "s",
                 unit.transfers.size());
    // A reference, so what say_part_page adds below lands in the same list. The order printed is
    // requests and incomplete transfers as they came, then the totals, the page left unfinished at
    // the end, and the trailer.
    std::vector<std::string>& lines = account.lines;
    if (account.zero_bytes > 0)
        lines.push_back(std::to_string(account.zero_bytes) + " zero bytes");
    if (account.whole_pages > 0)
        lines.push_back(std::to_string(account.whole_pages) +
                        (account.whole_pages == 1 ? " whole page, numbered " : " whole pages, numbered ") +
                        std::to_string(account.first_whole) + " to " + std::to_string(account.last_whole));
    say_part_page(account);
    if (!account.trailer.empty())
        lines.push_back(account.trailer);
    for (const std::string& line : lines)
        std::fprintf(stderr, "  %s\n", line.c_str());
}

std::string record_help()
{
    // Describes the lines exactly as the functions above build them, so a change to a line's form
    // has to be made here too.
    return "DIR/unitN holds unit N's events, one line each:\n"
           "  open                  the command opened the unit's node (a failed open leaves no line)\n"
           "  close                 it closed that file; what is still open when the command ends is\n"
           "                        closed with it\n"
           "  claim I ok|busy       the claim of interface I\n"
           "  release I ok|not held the release of interface I, which the file held or did not\n"
           "  signal NAME [to all] [not sent]\n"
           "                        the signal of a signal or signal-all fault (to all) or of\n"
           "                        open-signal=, sent as the transfer or the open on the line before\n"
           "                        came in; not sent when no process was found to take it\n"
           "  string I ok|stall     the request for string descriptor I\n"
           "  bulk EP MOVED/LENGTH OUTCOME HEX\n"
           "                        a bulk OUT transfer: the bytes moved of those submitted, the outcome\n"
           "                        (ok, short, zero, stall, gone, hang or busy) and the bytes submitted\n"
           "  attached ADDRESS, detached, ready\n"
           "                        a change of attach=, detach= or ready= (an attachment the unit\n"
           "                        had at the start has no line); ADDRESS is its device address\n"
           "  urb type T endpoint E, ioctl 0xN refused\n"
           "                        what the unit does not answer\n"
           "DIR/opens holds the opens and closes of all units in the order they happened: \"unitN open\",\n"
           "\"unitN close\".\n"
           "DIR/times holds \"SECONDS unitN EVENT\" for each attached, detached and ready line and for the\n"
           "first bulk transfer of each attachment (\"first bulk\"), in seconds since virtual-usb started.\n";
}

}  // namespace virtual_usb
