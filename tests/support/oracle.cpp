/*
 * Predicts a run's trace without calling the driver. expected_run takes the program's steps in
 * order: options, image checks, searches, erase, pages, trailer. A refusal returns at once through
 * fail and a signal through stop; both get the trace by value, so what was printed and logged
 * before stays in it. Wire writes its log entries into that same trace and counts searches and
 * writes, which the script's indices refer to. It only notes a signal: the run ends at the next
 * place where expected_run looks at interrupted, so where those checks stand decides which message
 * is expected.
 */
#include "tests/support/oracle.h"

#include "flasher/version.h"

#include <algorithm>
#include <optional>

// Pads the number to three columns and never cuts a longer one: 7 is followed by two spaces, 12 by
// one, 511 by none.
std::string page_line(unsigned page)
{
    std::string number = std::to_string(page);
    number.resize(std::max<std::size_t>(number.size(), 3), ' ');
    return "page: " + number + "\n";
}

// A count of zero or less gives an empty string.
std::string times(int count, const std::string& text)
{
    std::string all;
    for (int i = 0; i < count; ++i)
        all += text;
    return all;
}

std::string usage_text(const std::string& program)
{
    return "Usage: " + program + " signed_firmware.bin [all] [serial]\nUsage: " + program + " erase [all] [serial]\n";
}

std::string usage_after_options_text(const std::string& program)
{
    return usage_text(program) + program + " --help lists the options\n";
}

std::string help_text(const std::string& program, const flasher::BuildValues& values)
{
    return usage_text(program) + "Every attached unit, or each as it is attached:\n  " + program +
           " --each [--strict] [--report FILE] [--metrics FILE] signed_firmware.bin|erase [all]\n  " + program +
           " --watch [--strict] [--count N] [--report FILE] [--metrics FILE] [--service] signed_firmware.bin|erase "
           "[all]\n"
           "Options, before the image or erase:\n"
           "  -h, --help        print this help and exit\n"
           "  -V, --version     print the version and exit\n"
           "  --list            list the attached units: location, IDs, serial, state\n"
           "  --port LOCATION   use only the unit at LOCATION, as --list prints it\n"
           "  --each            flash or erase every attached unit at once\n"
           "  --watch           wait for units and flash or erase each one as it is attached,\n"
           "                    until Ctrl-C\n"
           "  --count N         with --watch: end once N units are done\n"
           "  --strict          refuse an image that is not whole pages, and a unit not chosen\n"
           "                    when more than one is attached\n"
           "  --report FILE     append a JSON line to FILE for each unit's run\n"
           "  --metrics FILE    with --each or --watch: keep the station's figures in FILE,\n"
           "                    for Prometheus' textfile collector\n"
           "  --service         with --watch: run as a Windows service, started by the service\n"
           "                    manager (flasher-winusb only)\n"
           "Manual: " +
           std::string(values.manual) + "\n";
}

namespace {

// Both name the program "flasher", since the arguments given to the oracle leave out the program's
// name.
const std::string usage = usage_text("flasher");
const std::string usage_after_options = usage_after_options_text("flasher");

// Walks the searches and writes of a run against the script, as the device
// would answer them, and notes when the scripted signal lands.
struct Wire {
    // References, not copies: log entries added here land in the caller's trace, which must
    // outlive the Wire, as must the script.
    const UsbScript& script;
    RunTrace& out;
    int searches = 0;
    int writes = 0;
    bool interrupted = false;

    // True when the search found a unit.
    bool search(const std::string& line)
    {
        // Logged before the answer is worked out, so failed searches show in the log too. With
        // failed_searches at 2, searches 0 and 1 fail and search 2 finds the unit.
        out.log.push_back(line);
        const int i = searches++;
        // Once set, interrupted stays set. The signal does not change what this search answers.
        interrupted = interrupted || i == script.interrupt_at_search;
        return i >= script.failed_searches;
    }

    // True when the device took the whole request.
    bool send(unsigned timeout, const Bytes& bytes)
    {
        out.log.push_back(write_line(timeout, bytes));
        const int i = writes++;
        interrupted = interrupted || i == script.interrupt_at_write;
        int count = static_cast<int>(bytes.size());
        // A device that is gone outranks a scripted count for the same write. A negative gone_from
        // means that it stays, and a write with no count in the script moves all its bytes.
        if (script.gone_from >= 0 && i >= script.gone_from)
            count = 0;
        else if (const auto it = script.counts.find(i); it != script.counts.end())
            count = it->second;
        // One byte less is already a failure: a 64-byte chunk counted as 63 gives false.
        return count == static_cast<int>(bytes.size());
    }
};

// The line goes after what the run has already printed, and the status becomes 1 whatever it was
// before.
RunTrace fail(RunTrace out, const std::string& line)
{
    out.err += line;
    out.status = 1;
    return out;
}

// How far the run got when the signal stopped it, and the end the signal gives.
RunTrace stop(RunTrace out, const UsbScript& script, bool erase_sent, unsigned pages_sent, bool erase_only)
{
    // pages_sent counts whole pages, while the message names the last one by its index: after two
    // pages it says "interrupted after page 1".
    if (!erase_sent)
        out.err += "interrupted while searching; the unit was not touched\n";
    else if (pages_sent == 0)
        out.err += erase_only ? "interrupted after the erase; erase the unit again\n"
                              : "interrupted after the erase; flash the unit again\n";
    else
        out.err += "interrupted after page " + std::to_string(pages_sent - 1) +
                   "; the unit holds part of the image, flash it again\n";
    out.status = -1;
    out.signal = script.interrupt_signal;
    return out;
}

RunTrace help(const flasher::BuildValues& values)
{
    RunTrace out;
    out.status = 0;
    out.out = help_text("flasher", values);
    return out;
}

RunTrace version(const flasher::BuildValues& values, const UsbScript& script)
{
    RunTrace out;
    out.status = 0;
    out.out = std::string(values.program) + " " + flasher::flasher_version + "\n";
    // The library's line appears only when the script names a version.
    if (!script.library_version.empty())
        out.out += script.library_version + "\n";
    return out;
}

RunTrace listing(const UsbScript& script)
{
    RunTrace out;
    for (std::size_t unit = 0; unit < script.units.size(); ++unit)
        out.out +=
            script.units[unit] + "\t2dff:d501\t" + unit_serial(script, unit) + "\t" + unit_state(script, unit) + "\n";
    // An empty list is a failure with status 1, not an empty listing with status 0.
    if (script.units.empty())
        return fail(out, "no unit attached\n");
    out.status = 0;
    return out;
}

// With --strict, what is left over of an image that is not its header, whole
// pages and an optional trailer; nothing for one that is.
std::optional<std::size_t> left_over(std::size_t size)
{
    // The subtraction is unsigned, so the result has a meaning only from 11 bytes up; the caller
    // uses it only with --strict, after refusing anything below 2059 bytes. An image of 6171 bytes
    // leaves 16, a trailer, and gives nothing; one of 6172 bytes gives 17.
    const std::size_t rest = (size - 11) % 2048;
    return rest == 0 || rest == 16 ? std::nullopt : std::optional(rest);
}

// The line after the give-up line: where --port looked, an option taken as
// the serial, or a serial that none of the attached units has.
std::string give_up_hint(const std::optional<std::string>& port, const char* serial, const UsbScript& script)
{
    // The port comes first: when both a port and a serial were given, the hint speaks of the port
    // alone.
    if (port)
        return "no unit at " + *port + "; --list shows the attached units\n";
    if (!serial)
        return "";
    // A lone "-" is not taken for an option here, just as the option loop in expected_run does not
    // take it for one.
    if (serial[0] == '-' && serial[1] != '\0')
        return std::string(serial) + " was taken as the serial; options go before the image or erase\n";
    // With no unit attached, or with one that has this serial, the serial did not make the search
    // fail, so no hint follows.
    if (script.units.empty() || units_matching(script, serial) > 0)
        return "";
    if (serial[0] == '\0')
        return "no unit with an empty serial; --list shows the attached units\n";
    return "no unit with serial " + std::string(serial) + "; --list shows the attached units\n";
}

}  // namespace

RunTrace expected_run(const std::vector<std::string>& args, const Bytes* image, const flasher::BuildValues& values,
                      const UsbScript& script)
{
    // The status starts at -1 and turns 0 only once the erase and the zero bytes are out; a return
    // before that leaves -1 unless fail, help, version or listing sets its own.
    RunTrace out;
    const std::string each_alone = "--each flashes every attached unit: it takes no --port and no serial\n";
    const std::string watch_alone = "--watch flashes every unit as it is attached: it takes no --port and no serial\n";

    // Options: leading words that start with '-' and are longer than that.
    std::optional<std::string> port;
    bool strict = false;
    bool each = false;
    bool watch = false;
    bool counted = false;
    std::size_t first = 0;
    for (; first < args.size() && args[first].size() > 1 && args[first][0] == '-'; ++first) {
        const std::string& option = args[first];
        // These three answer as soon as they are met, so order matters: "--help --bogus" prints
        // the help, while "--bogus --help" is refused.
        if (option == "-h" || option == "--help")
            return help(values);
        if (option == "-V" || option == "--version")
            return version(values, script);
        if (option == "--list")
            return listing(script);
        if (option == "--strict")
            strict = true;
        else if (option == "--each")
            each = true;
        else if (option == "--watch")
            watch = true;
        else if (option == "--count" && first + 1 < args.size()) {
            // The next word is the value whatever it looks like, so "--count --each" is refused
            // for its number and does not turn on --each.
            const std::string& value = args[++first];
            // The order of the tests matters: std::stol throws on text without a number or out of
            // range, and is reached only with one to nine digits. "007" passes as 7, "0" is
            // refused.
            const bool whole = !value.empty() && value.size() <= 9 &&
                               value.find_first_not_of("0123456789") == std::string::npos && std::stol(value) >= 1;
            if (!whole)
                return fail(out, "option --count needs a number of units, at least 1\n" + usage_after_options);
            counted = true;
        } else if (option == "--count")
            return fail(out, "option --count needs a value\n" + usage_after_options);
        else if (option == "--port" && first + 1 < args.size())
            port = args[++first];
        else if (option == "--port")
            return fail(out, "option --port needs a value\n" + usage_after_options);
        // The report's file is the program's own to write; a run's lines and
        // transfers are the same with it.
        else if (option == "--report" && first + 1 < args.size())
            ++first;
        else if (option == "--report")
            return fail(out, "option --report needs a value\n" + usage_after_options);
        else
            return fail(out, "unknown option " + option + "\n" + usage_after_options);
        // Tested after each option, so a clash is reported before later words are read: "--each
        // --port 1 --bogus" is refused for the port, not for the unknown option.
        if (each && watch)
            return fail(out, "choose one of --each and --watch\n");
        if (each && port)
            return fail(out, each_alone);
        if (watch && port)
            return fail(out, watch_alone);
    }
    // This has to wait for the end of the loop, because --watch may come after --count.
    if (counted && !watch)
        return fail(out, "--count needs --watch\n");
    const std::vector<std::string> words(args.begin() + static_cast<long>(first), args.end());

    if (words.empty() && (each || watch))
        return fail(out, std::string(each ? "--each" : "--watch") + " needs an image or erase after the options\n" +
                             usage_after_options);
    if (words.empty())
        return fail(out, first > 0 ? usage_after_options : usage);
    // A second word "all" is the keyword, and the serial follows it: "erase all 42" and "erase 42"
    // both choose serial 42, while "erase all" chooses none. A serial that is itself "all" needs
    // the word twice.
    const bool erase_only = words[0] == "erase";
    const bool erase_all = words.size() > 1 && words[1] == "all";
    const bool has_serial = words.size() > (erase_all ? 2u : 1u);
    const std::string serial = has_serial ? words[erase_all ? 2 : 1] : "";
    if (each && has_serial)
        return fail(out, each_alone);
    if (watch && has_serial)
        return fail(out, watch_alone);

    Bytes body;
    if (!erase_only) {
        // The image is judged before the first search, so a refusal here leaves the log empty.
        if (!image)
            return fail(out, "cannot open firmware " + words[0] + "\n");
        // The limit is 1048587 bytes, the header and 512 pages. An image of 512 pages therefore
        // has no room for a trailer.
        if (image->size() > 11 + 512 * 2048)
            return fail(out, "firmware too large " + words[0] + "\n");
        if (strict && image->size() < 11 + 2048)
            return fail(out, "firmware " + words[0] + " is empty or cut short: " + std::to_string(image->size()) +
                                 " bytes, not one page\n");
        if (const auto rest = left_over(image->size()); strict && rest)
            return fail(out, "firmware " + words[0] + " is not whole pages: " + std::to_string(*rest) +
                                 " bytes left over\n");
        body = *image;
    }
    if (each || watch)
        return out;
    // Fills a short image with zeros up to the header's 11 bytes, which the erase request copies.
    // When erasing, the whole body is these zeros.
    body.resize(std::max<std::size_t>(body.size(), 11));

    Wire wire{script, out};
    // nullptr means that no serial was given, which differs from an empty serial given as a word.
    const char* chosen = has_serial ? serial.c_str() : nullptr;
    const std::string search = search_line(chosen, port ? port->c_str() : nullptr);
    for (int attempt = 0;; ++attempt) {
        // Looked at before the attempt limit, so a signal during the sixteenth failed search ends
        // the run as interrupted and not with the give-up message.
        if (wire.interrupted)
            return stop(out, script, false, 0, erase_only);
        // Sixteen searches are made, and each failed one, the last included, adds the retry
        // message and a one-second pause before the run gives up.
        if (attempt == 16)
            return fail(out, std::string(values.give_up_message) + give_up_hint(port, chosen, script));
        // Comes ahead of the search, so an ambiguous choice is refused with no search in the log.
        if (strict && !port && units_matching(script, chosen) > 1)
            return fail(out,
                        has_serial
                            ? "serial " + serial + " matches more than one unit; choose one with --port (see --list)\n"
                            : "more than one unit attached; choose one with --port or a serial (see --list)\n");
        if (wire.search(search))
            break;
        out.err += values.retry_message;
        out.log.push_back(pause_line(std::chrono::seconds(1)));
    }
    out.err += "continuing with flashing\n";
    // A signal during the search that found the unit stops the run here, after the "continuing"
    // line but before anything is written.
    if (wire.interrupted)
        return stop(out, script, false, 0, erase_only);

    // The request is 12 bytes long: the command byte, then the image's 11 header bytes.
    Bytes erase{static_cast<std::uint8_t>(erase_all ? 0xE2 : 0xE1)};
    erase.insert(erase.end(), body.begin(), body.begin() + 11);
    const bool erased = wire.send(5000, erase);
    out.err += "erased\n";
    // The "erased" line is printed before the result is looked at, so a failed erase shows both
    // lines. The failure also goes ahead of a signal that landed in the same write: the status is
    // 1, not -1.
    if (!erased)
        return fail(out, "erase error\n");
    out.log.push_back(pause_line(values.erase_pause));
    // The pause is already in the log when a signal from the erase takes effect.
    if (wire.interrupted)
        return stop(out, script, true, 0, erase_only);
    // The two zero bytes are one step: a signal between them stops nothing.
    wire.send(10000, {0x00});
    // The results of both zero bytes are ignored, so a short count on either changes nothing. When
    // only erasing, a signal here leaves a finished run with status 0.
    wire.send(10000, {0x00});
    out.status = 0;
    if (erase_only)
        return out;

    // The division drops an incomplete last page: without --strict, 11 + 2048 + 100 bytes send one
    // page and leave 100 unsent.
    const std::size_t pages = (body.size() - 11) / 2048;
    for (unsigned p = 0; p < pages; ++p) {
        if (wire.interrupted)
            return stop(out, script, true, p, false);
        // The page number goes high byte first: page 300 is sent as E4 01 2C.
        if (!wire.send(1000, {0xE4, static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)}))
            return fail(out, "error during flashing\n");
        for (unsigned k = 0; k < 32; ++k) {
            // Page p is incomplete at this point, so stop gets p as the count of whole pages, and
            // its message names the page before.
            if (wire.interrupted)
                return stop(out, script, true, p, false);
            // The 32 chunks of 64 bytes make up one page. Chunk 2 of page 1 starts at 11 + 2048 +
            // 128 = 2187.
            const auto chunk = body.begin() + static_cast<std::ptrdiff_t>(11 + p * 2048 + k * 64);
            if (!wire.send(1000, Bytes(chunk, chunk + 64)))
                return fail(out, "error during flashing\n");
            // A pause of zero leaves no entry in the log at all.
            if (values.chunk_pause.count())
                out.log.push_back(pause_line(values.chunk_pause));
        }
        // Printed even when the signal landed in the page's last chunk; the next check then counts
        // this page as sent.
        out.err += page_line(p);
    }
    // With every page out and no trailer to follow, the run is done.
    const bool trailer_follows = body.size() - 11 - pages * 2048 == 16 && pages < 512;
    if (wire.interrupted && trailer_follows)
        return stop(out, script, true, static_cast<unsigned>(pages), false);
    if (trailer_follows) {
        Bytes trailer{0xE0};
        // What follows the pages is exactly 16 bytes here, so the last 16 bytes of the body are
        // the trailer. Neither a short count nor a signal during this write changes the end: the
        // status stays 0.
        trailer.insert(trailer.end(), body.end() - 16, body.end());
        wire.send(10000, trailer);
    }
    return out;
}
