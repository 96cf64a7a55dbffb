#include "flasher/run.h"

#include "flasher/image.h"
#include "flasher/interrupted_run.h"
#include "flasher/requests.h"
#include "flasher/say.h"
#include "flasher/search.h"
#include "platform/interrupt.h"
#include "platform/pause.h"
#include "usb/usb.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>

namespace {

// The count alone tells whether a request got through: the device reports nothing else.
bool send(UsbConnection& connection, std::span<const std::uint8_t> request, unsigned timeout_ms)
{
    return write_usb(connection, request, timeout_ms) == static_cast<int>(request.size());
}

// With --strict, a search that could take more than one unit is refused.
bool unit_is_chosen(const CommandLine& command)
{
    if (command.port)
        return true;
    if (count_usb(command.serial) <= 1)
        return true;
    if (command.serial)
        say("serial %s matches more than one unit; choose one with --port (see --list)\n", command.serial);
    else
        say("more than one unit attached; choose one with --port or a serial (see --list)\n");
    return false;
}

UsbConnection* search_device(const CommandLine& command, const BuildValues& values)
{
    UsbConnection* connection = nullptr;
    search(values, [&] {
        if (command.strict && !unit_is_chosen(command))
            return Attempt::refused;
        connection = open_usb(command.serial, command.port);
        return connection ? Attempt::found : Attempt::missed;
    });
    return connection;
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
            end_interrupted_run(progress, false);
        if (!send(connection, make_page_header(number), page_timeout_ms)) {
            say("error during flashing\n");
            return 1;
        }
        for (std::size_t offset = 0; offset < page.size(); offset += chunk_size) {
            if (interrupted())
                end_interrupted_run(progress, false);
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
        end_interrupted_run(progress, false);
    if (std::ferror(image)) {
        say("cannot read firmware %s\n", path);
        return 1;
    }
    if (last_read == trailer_size)
        write_usb(connection, make_trailer_request(std::span(page).first<trailer_size>()), trailer_timeout_ms);
    return 0;
}

} // namespace

int run_unit(const CommandLine& command, const BuildValues& values)
{
    ImageHeader header{};
    File image;
    if (!command.erase_only) {
        image = open_image(command.image_path, command.strict, header);
        if (!image)
            return 1;
    }
    // Only now: a FIFO's open and first read wait for its writer, and a signal
    // then ends the program as it always did (README, "Command line": the
    // promise of compatibility) rather than fail them.
    watch_interrupts();

    UsbConnection* connection = search_device(command, values);
    if (!connection)
        return 1;
    say("continuing with flashing\n");

    Progress progress;
    if (interrupted())
        end_interrupted_run(progress, command.erase_only);
    // "erased" tells that the request returned, before its count is judged.
    progress.erase_sent = true;
    const bool erased = send(*connection, make_erase_request(command.erase_all, header), erase_timeout_ms);
    say("erased\n");
    if (!erased) {
        say("erase error\n");
        return 1;
    }
    pause_for(values.erase_pause);
    if (interrupted())
        end_interrupted_run(progress, command.erase_only);
    // The device takes two zero bytes after an erase; what they move is not ours to judge.
    write_usb(*connection, zero_byte_request, zero_byte_timeout_ms);
    write_usb(*connection, zero_byte_request, zero_byte_timeout_ms);

    if (command.erase_only)
        return 0;
    return send_pages(*connection, image.get(), command.image_path, values, progress);
}

