#include "flasher/image.h"

#include "flasher/say.h"

#include <algorithm>
#include <array>
#include <sys/stat.h>

namespace {

void read_whole(ImageTally& tally)
{
    tally.whole = true;
    if (tally.digest)
        tally.sha256 = finish_sha256(*tally.digest);
}

struct ImageSize {
    bool known = false;  // a regular file's is known before anything is sent
    long long bytes = 0;
};

ImageSize size_of(std::FILE* image)
{
    struct stat info { };
    if (fstat(fileno(image), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    return {true, static_cast<long long>(info.st_size)};
}

// With --strict, an image must be its header, whole pages and an optional
// trailer, so that nothing of it is silently left out.
bool whole_image(const char* path, ImageSize size)
{
    if (!size.known) {
        say("firmware %s: its size cannot be known before flashing\n", path);
        return false;
    }
    const long long after_header = size.bytes - static_cast<long long>(image_header_size);
    const long long left_over = after_header < 0 ? size.bytes : after_header % static_cast<long long>(page_size);
    if (after_header < 0 || (left_over != 0 && left_over != static_cast<long long>(trailer_size))) {
        say("firmware %s is not whole pages: %lld bytes left over\n", path, left_over);
        return false;
    }
    return true;
}

}  // namespace

File open_image(const char* path, bool strict, ImageHeader& header, ImageTally* tally)
{
    File image{std::fopen(path, "rb")};
    if (!image) {
        say("cannot open firmware %s\n", path);
        return nullptr;
    }
    // A header shorter than 11 bytes is not an error: the rest stays zero.
    const std::size_t header_read = std::fread(header.data(), 1, header.size(), image.get());
    if (std::ferror(image.get())) {
        say("cannot read firmware %s\n", path);
        return nullptr;
    }
    const ImageSize size = size_of(image.get());
    if (tally) {
        tally->bytes = static_cast<long long>(header_read);
        tally->regular = size.known;
        if (tally->digest)
            add_to_sha256(*tally->digest, std::span(header).first(header_read));
        if (header_read < header.size())
            read_whole(*tally);
    }
    if (size.known && size.bytes > max_image_size) {
        say("firmware too large %s\n", path);
        return nullptr;
    }
    if (strict && !whole_image(path, size))
        return nullptr;
    return image;
}

std::size_t read_page(std::FILE* image, std::span<std::uint8_t, page_size> page, ImageTally& tally)
{
    const std::size_t read = std::fread(page.data(), 1, page.size(), image);
    tally.bytes += static_cast<long long>(read);
    if (std::ferror(image)) {
        tally.failed = true;
        return read;
    }
    // What the run flashes of this read: a whole page, or the trailer at the end.
    if (tally.digest && (read == page.size() || read == trailer_size))
        add_to_sha256(*tally.digest, page.first(read));
    if (read == page.size())
        ++tally.pages;
    else
        read_whole(tally);
    return read;
}

bool more_than_device_holds(std::FILE* image, ImageTally& tally)
{
    const bool more = !std::ferror(image) && std::fgetc(image) != EOF;
    // A read error here is the caller's to find; either way the size is not known.
    if (more || std::ferror(image))
        tally.failed = true;
    else
        read_whole(tally);
    return more;
}

void read_rest(std::FILE* image, ImageTally& tally)
{
    std::array<std::uint8_t, page_size> page{};
    while (!tally.whole && !tally.failed) {
        if (tally.pages == static_cast<int>(max_pages))
            more_than_device_holds(image, tally);
        else
            read_page(image, page, tally);
    }
}

bool read_image(const char* path, bool strict, std::vector<std::uint8_t>& bytes)
{
    ImageHeader header{};
    ImageTally tally{};
    const File image = open_image(path, strict, header, &tally);
    if (!image)
        return false;
    bytes.assign(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(tally.bytes));
    std::array<std::uint8_t, page_size> chunk{};
    while (static_cast<long long>(bytes.size()) <= max_image_size) {
        const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), image.get());
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
        if (got < chunk.size())
            break;
    }
    if (std::ferror(image.get())) {
        say("cannot read firmware %s\n", path);
        return false;
    }
    if (static_cast<long long>(bytes.size()) > max_image_size) {
        say("firmware too large %s\n", path);
        return false;
    }
    return true;
}

void tally_image(std::span<const std::uint8_t> bytes, ImageTally& tally)
{
    const std::size_t header = std::min(bytes.size(), image_header_size);
    tally.bytes = static_cast<long long>(bytes.size());
    tally.regular = true;
    if (tally.digest)
        add_to_sha256(*tally.digest, bytes.first(header));
    std::span<const std::uint8_t> rest = bytes.subspan(header);
    while (rest.size() >= page_size && tally.pages < static_cast<int>(max_pages)) {
        if (tally.digest)
            add_to_sha256(*tally.digest, rest.first(page_size));
        rest = rest.subspan(page_size);
        ++tally.pages;
    }
    if (tally.digest && rest.size() == trailer_size && tally.pages < static_cast<int>(max_pages))
        add_to_sha256(*tally.digest, rest);
    read_whole(tally);
}
