#include "flasher/image.h"

#include "flasher/run_lines.h"
#include "flasher/say.h"
#include "platform/image_file.h"

#include <algorithm>
#include <array>
#include <sys/stat.h>

namespace flasher {

namespace {

// The image has been read to its end: its size is the tally's, and so is its digest.
void finish_tally(ImageTally& tally)
{
    tally.whole = true;
    if (tally.digest)
        tally.sha256 = platform::finish_sha256(*tally.digest);
}

// The header's bytes; an image shorter than a header ends with it.
void count_header(ImageTally& tally, std::span<const std::uint8_t> header, bool regular)
{
    tally.bytes = static_cast<long long>(header.size());
    tally.regular = regular;
    if (tally.digest)
        platform::add_to_sha256(*tally.digest, header);
    if (header.size() < image_header_size)
        finish_tally(tally);
}

// What the run flashes of one read of the pages: a whole page, or the trailer
// at the end. Any read short of a page ends the image.
void count_read(ImageTally& tally, std::span<const std::uint8_t> read)
{
    tally.bytes += static_cast<long long>(read.size());
    if (tally.digest && (read.size() == page_size || read.size() == trailer_size))
        platform::add_to_sha256(*tally.digest, read);
    if (read.size() == page_size)
        ++tally.pages;
    else
        finish_tally(tally);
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

// With --strict, an image must be its header, at least one whole page, more
// whole pages and an optional trailer, so that nothing of it is silently left
// out. One without a page would erase the unit and write nothing: most often a
// download that failed, named as such.
bool whole_image(const char* path, ImageSize size)
{
    if (!size.known) {
        say_failure("firmware %s: its size cannot be known before flashing\n", path);
        return false;
    }
    const long long after_header = size.bytes - static_cast<long long>(image_header_size);
    if (after_header < static_cast<long long>(page_size)) {
        say_failure("firmware %s is empty or cut short: %lld bytes, not one page\n", path, size.bytes);
        return false;
    }
    const long long left_over = after_header % static_cast<long long>(page_size);
    if (left_over != 0 && left_over != static_cast<long long>(trailer_size)) {
        say_failure("firmware %s is not whole pages: %lld bytes left over\n", path, left_over);
        return false;
    }
    return true;
}

}  // namespace

File open_image(const char* path, bool strict, ImageHeader& header, ImageTally* tally)
{
    File image{platform::open_image_file(path)};
    if (!image) {
        say_failure("cannot open firmware %s\n", path);
        return nullptr;
    }
    // A header shorter than 11 bytes is not an error: the rest stays zero.
    const std::size_t header_read = std::fread(header.data(), 1, header.size(), image.get());
    if (std::ferror(image.get())) {
        say_ranked(image_fault_rank, run_lines::whole_line(run_lines::cannot_read, path));
        return nullptr;
    }
    const ImageSize size = size_of(image.get());
    if (tally)
        count_header(*tally, std::span(header).first(header_read), size.known);
    if (size.known && size.bytes > max_image_size) {
        say_ranked(image_fault_rank, run_lines::whole_line(run_lines::too_large, path));
        return nullptr;
    }
    if (strict && !whole_image(path, size))
        return nullptr;
    return image;
}

std::size_t read_page(std::FILE* image, std::span<std::uint8_t, page_size> page, ImageTally& tally)
{
    const std::size_t read = std::fread(page.data(), 1, page.size(), image);
    if (std::ferror(image)) {
        tally.bytes += static_cast<long long>(read);
        tally.failed = true;
        return read;
    }
    count_read(tally, page.first(read));
    return read;
}

bool more_than_device_holds(std::FILE* image, ImageTally& tally)
{
    const bool more = !std::ferror(image) && std::fgetc(image) != EOF;
    // A read error here is the caller's to find; either way the size is not known.
    if (more || std::ferror(image))
        tally.failed = true;
    else
        finish_tally(tally);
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
        say_ranked(image_fault_rank, run_lines::whole_line(run_lines::cannot_read, path));
        return false;
    }
    if (static_cast<long long>(bytes.size()) > max_image_size) {
        say_ranked(image_fault_rank, run_lines::whole_line(run_lines::too_large, path));
        return false;
    }
    return true;
}

void tally_image(std::span<const std::uint8_t> bytes, ImageTally& tally)
{
    count_header(tally, bytes.first(std::min(bytes.size(), image_header_size)), true);
    std::span<const std::uint8_t> rest = bytes.subspan(static_cast<std::size_t>(tally.bytes));
    while (!tally.whole && tally.pages < static_cast<int>(max_pages)) {
        const std::span<const std::uint8_t> read = rest.first(std::min(rest.size(), page_size));
        count_read(tally, read);
        rest = rest.subspan(read.size());
    }
    // After the last page the device holds nothing can follow: read_image refused a larger image.
    if (!tally.whole)
        finish_tally(tally);
}

}  // namespace flasher
