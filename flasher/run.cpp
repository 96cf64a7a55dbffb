#include "flasher/run.h"

#include "flasher/command_line.h"
#include "flasher/image.h"
#include "flasher/interrupt.h"
#include "flasher/listing.h"
#include "flasher/pause.h"
#include "flasher/requests.h"
#include "flasher/say.h"
#include "flasher/station.h"
#include "usb/usb.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>

namespace {

// How far a run got, for the line an interrupt leaves.
struct Progress {
    bool erase_sent = false;
    int pages_sent = 0;
};

// The count alone tells whether a request got through: the device reports nothing else.
bool send(UsbConnection& connection, std::span<const std::uint8_t> request, unsigned timeout_ms)
{
    return write_usb(connection, request, timeout_ms) == static_cast<int>(request.size());
}

// Says what the unit was left holding, then ends as the interrupt would have.
[[noreturn]] void stop_interrupted(const Progress& progress, bool erase_only)
{
    if (!progress.erase_sent)
        say("interrupted while searching; the unit was not touched\n");
    else if (progress.pages_sent == 0)
        say(erase_only ? "interrupted after the erase; erase the unit again\n"
                       : "interrupted after the erase; flash the unit again\n");
    else
        say("interrupted after page %d; the unit holds part of the image, flash it again\n", progress.pages_sent - 1);
    std::fflush(stderr);
    end_interrupted();
}

// With --strict, a search that could take more than one unit is refused.
bool unit_is_chosen(const CommandLine& line)
{
    if (line.port)
        return true;
    if (count_usb(line.serial) <= 1)
        return true;
    if (line.serial)
        say("serial %s matches more than one unit; choose one with --port (see --list)\n", line.serial);
    else
        say("more than one unit attached; choose one with --port or a serial (see --list)\n");
    return false;
}

// After the give-up line of a search limited by --port: the likeliest cause, and where to look.
constexpr char no_unit_at_port[] = "no unit at %s; --list shows the attached units\n";

UsbConnection* search_device(const CommandLine& line, const BuildValues& values)
{
    for (int attempt = 0; attempt < search_attempts && !interrupted(); ++attempt) {
        if (line.strict && !unit_is_chosen(line))
            return nullptr;
        if (UsbConnection* connection = open_usb(line.serial, line.port))
            return connection;
        say(values.retry_message);
        pause_for(search_pause);
    }
    if (interrupted())
        stop_interrupted({}, line.erase_only);
    say(values.give_up_message);
    if (line.port)
        say(no_unit_at_port, line.port);
    return nullptr;
}

// Sends each page just after reading it, so one page is all the image we hold.
int send_pages(UsbConnection& connection, std::FILE* image, const char* path, const BuildValues& values,
               Progress& progress)
{
    std::array<std::uint8_t, page_size> page{};
    std::size_t last_read = 0;
    std::uint16_t number = 0;
    while (number < max_pages) {
        // Reading sends nothing: only once it shows another page does an
        // interrupt leave the image part-written.
        last_read = std::fread(page.data(), 1, page.size(), image);
        if (last_read != page.size())
            break;
        if (interrupted())
            stop_interrupted(progress, false);
        if (!send(connection, make_page_header(number), page_timeout_ms)) {
            say("error during flashing\n");
            return 1;
        }
        for (std::size_t offset = 0; offset < page.size(); offset += chunk_size) {
            if (interrupted())
                stop_interrupted(progress, false);
            if (!send(connection, std::span(page).subspan(offset, chunk_size), page_timeout_ms)) {
                say("error during flashing\n");
                return 1;
            }
            // The device needs time to take in each chunk.
            if (values.chunk_pause.count() > 0)
                pause_for(values.chunk_pause);
        }
        say("page: %-3d\n", number);
        ++number;
        progress.pages_sent = number;
    }
    // Anything after the last page the device can hold means this firmware
    // cannot be flashed whole; saying so beats reporting success.
    if (number == max_pages && !std::ferror(image) && std::fgetc(image) != EOF) {
        say("firmware too large %s\n", path);
        return 1;
    }
    // A read from a pipe that a signal cut short is the interrupt, not the
    // image's fault; so is a trailer not sent. With every page and no trailer
    // out, the run is done.
    if (interrupted() && (std::ferror(image) || last_read == trailer_size))
        stop_interrupted(progress, false);
    if (std::ferror(image)) {
        say("cannot read firmware %s\n", path);
        return 1;
    }
    if (last_read == trailer_size)
        write_usb(connection, make_trailer_request(std::span(page).first<trailer_size>()), trailer_timeout_ms);
    return 0;
}

// The two usage lines, each with the program's name: on standard error when the
// command line cannot be used, on standard output in the help.
constexpr char usage_lines[] = "Usage: %s signed_firmware.bin [all] [serial]\nUsage: %s erase [all] [serial]\n";

void say_usage(const char* program)
{
    say(usage_lines, program, program);
}

// The lines of -h, on standard output: the usage lines, then every option.
void print_help(const char* program, const BuildValues& values)
{
    std::printf(usage_lines, program, program);
    std::printf("Options, before the image or erase:\n"
                "  -h, --help        print this help and exit\n"
                "  -V, --version     print the version and exit\n"
                "  --list            list the attached units: location, IDs, serial, state\n"
                "  --port LOCATION   use only the unit at LOCATION, as --list prints it\n"
                "  --each            flash or erase every attached unit at once\n"
                "  --strict          refuse an image that is not whole pages, and a unit not chosen\n"
                "                    when more than one is attached\n");
    std::printf("Manual: %.*s\n", static_cast<int>(values.manual.size()), values.manual.data());
}

void print_version(const BuildValues& values)
{
    std::printf("%.*s %s\n", static_cast<int>(values.program.size()), values.program.data(), FLASHER_VERSION);
    if (const char* library = usb_library_version(); *library != '\0')
        std::printf("%s\n", library);
}

int run_one(const CommandLine& line, const BuildValues& values)
{
    ImageHeader header{};
    File image;
    if (!line.erase_only) {
        image = open_image(line.image_path, line.strict, header);
        if (!image)
            return 1;
    }
    // Only now: a FIFO's open and first read wait for its writer, and a signal
    // then ends the program as it always did rather than fail them.
    watch_interrupts();

    UsbConnection* connection = search_device(line, values);
    if (!connection)
        return 1;
    say("continuing with flashing\n");

    Progress progress;
    if (interrupted())
        stop_interrupted(progress, line.erase_only);
    // "erased" tells that the request returned, before its count is judged.
    progress.erase_sent = true;
    const bool erased = send(*connection, make_erase_request(line.erase_all, header), erase_timeout_ms);
    say("erased\n");
    if (!erased) {
        say("erase error\n");
        return 1;
    }
    pause_for(values.erase_pause);
    if (interrupted())
        stop_interrupted(progress, line.erase_only);
    // The device takes two zero bytes after an erase; what they move is not ours to judge.
    write_usb(*connection, zero_byte_request, zero_byte_timeout_ms);
    write_usb(*connection, zero_byte_request, zero_byte_timeout_ms);

    if (line.erase_only)
        return 0;
    return send_pages(*connection, image.get(), line.image_path, values, progress);
}

} // namespace

int run_flasher(int argc, char** argv, const BuildValues& values)
{
    const char* program = argc > 0 && argv[0] ? argv[0] : "";
    const CommandLine line = parse_command_line(argc, argv);
    switch (line.action) {
    case Action::usage:
        say_usage(program);
        return 1;
    case Action::unknown_option:
        say("unknown option %s\n", line.option);
        say_usage(program);
        return 1;
    case Action::missing_value:
        say("option %s needs a value\n", line.option);
        say_usage(program);
        return 1;
    case Action::bad_combination:
        say("--each flashes every attached unit: it takes no --port and no serial\n");
        return 1;
    case Action::help:
        print_help(program, values);
        return 0;
    case Action::version:
        print_version(values);
        return 0;
    case Action::list:
        return print_listing();
    case Action::run:
        break;
    }
    if (line.each)
        return run_station(line, argc, argv, values);
    return run_one(line, values);
}

void end_interrupted_searching()
{
    stop_interrupted({}, false);
}
