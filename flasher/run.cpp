#include "flasher/run.h"

#include "flasher/command_line.h"
#include "flasher/pause.h"
#include "flasher/requests.h"
#include "usb/usb.h"

#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string_view>
#include <sys/stat.h>

namespace {

// Every line the run prints goes to standard error through here.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}

void say(std::string_view line)
{
    say("%.*s", static_cast<int>(line.size()), line.data());
}

struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// The count alone tells whether a request got through: the device reports nothing else.
bool send(UsbConnection& connection, std::span<const std::uint8_t> request, unsigned timeout_ms)
{
    return write_usb(connection, request, timeout_ms) == static_cast<int>(request.size());
}

// A regular file's size is known before anything is sent; a pipe's is found out
// only after the last page.
bool too_large_up_front(std::FILE* image)
{
    struct stat info {};
    return fstat(fileno(image), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > max_image_size;
}

// Opens the image and reads its header. Fails, with its line printed, when the
// image cannot be flashed whole, so that the device is never touched for it.
File open_image(const char* path, ImageHeader& header)
{
    File image{std::fopen(path, "rb")};
    if (!image) {
        say("cannot open firmware %s\n", path);
        return nullptr;
    }
    // A header shorter than 11 bytes is not an error: the rest stays zero.
    std::fread(header.data(), 1, header.size(), image.get());
    if (std::ferror(image.get())) {
        say("cannot read firmware %s\n", path);
        return nullptr;
    }
    if (too_large_up_front(image.get())) {
        say("firmware too large %s\n", path);
        return nullptr;
    }
    return image;
}

// Both programs search this often, this far apart, before giving up.
constexpr int search_attempts = 16;
constexpr std::chrono::milliseconds search_pause{1000};

UsbConnection* search_device(const char* serial, const BuildValues& values)
{
    for (int attempt = 0; attempt < search_attempts; ++attempt) {
        if (UsbConnection* connection = open_usb(serial))
            return connection;
        say(values.retry_message);
        pause_for(search_pause);
    }
    say(values.give_up_message);
    return nullptr;
}

// Sends each page just after reading it, so one page is all the image we hold.
int send_pages(UsbConnection& connection, std::FILE* image, const char* path, const BuildValues& values)
{
    std::array<std::uint8_t, page_size> page{};
    std::size_t last_read = 0;
    std::uint16_t number = 0;
    while (number < max_pages) {
        last_read = std::fread(page.data(), 1, page.size(), image);
        if (last_read != page.size())
            break;
        if (!send(connection, make_page_header(number), page_timeout_ms)) {
            say("error during flashing\n");
            return 1;
        }
        for (std::size_t offset = 0; offset < page.size(); offset += chunk_size) {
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
    }
    // Anything after the last page the device can hold means this firmware
    // cannot be flashed whole; saying so beats reporting success.
    if (number == max_pages && !std::ferror(image) && std::fgetc(image) != EOF) {
        say("firmware too large %s\n", path);
        return 1;
    }
    if (std::ferror(image)) {
        say("cannot read firmware %s\n", path);
        return 1;
    }
    if (last_read == trailer_size)
        write_usb(connection, make_trailer_request(std::span(page).first<trailer_size>()), trailer_timeout_ms);
    return 0;
}

} // namespace

int run_flasher(int argc, char** argv, const BuildValues& values)
{
    if (argc < 2) {
        const char* program = argc > 0 && argv[0] ? argv[0] : "";
        say("Usage: %s signed_firmware.bin [all] [serial]\n", program);
        say("Usage: %s erase [all] [serial]\n", program);
        return 1;
    }
    const CommandLine line = parse_command_line(argc, argv);

    ImageHeader header{};
    File image;
    if (!line.erase_only) {
        image = open_image(line.image_path, header);
        if (!image)
            return 1;
    }

    UsbConnection* connection = search_device(line.serial, values);
    if (!connection)
        return 1;
    say("continuing with flashing\n");

    // "erased" tells that the request returned, before its count is judged.
    const bool erased = send(*connection, make_erase_request(line.erase_all, header), erase_timeout_ms);
    say("erased\n");
    if (!erased) {
        say("erase error\n");
        return 1;
    }
    pause_for(values.erase_pause);
    // The device takes two zero bytes after an erase; what they move is not ours to judge.
    write_usb(*connection, zero_byte_request, zero_byte_timeout_ms);
    write_usb(*connection, zero_byte_request, zero_byte_timeout_ms);

    if (line.erase_only)
        return 0;
    return send_pages(*connection, image.get(), line.image_path, values);
}
