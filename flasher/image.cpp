#include "flasher/image.h"

#include "flasher/say.h"

#include <array>
#include <sys/stat.h>

namespace {

struct ImageSize {
    bool known = false;  // a regular file's is known before anything is sent
    long long bytes = 0;
};

ImageSize size_of(std::FILE* image)
{
    struct stat info {};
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

// open_image, telling how many bytes of the header there were.
File open_image(const char* path, bool strict, ImageHeader& header, std::size_t& header_bytes)
{
    File image{std::fopen(path, "rb")};
    if (!image) {
        say("cannot open firmware %s\n", path);
        return nullptr;
    }
    // A header shorter than 11 bytes is not an error: the rest stays zero.
    header_bytes = std::fread(header.data(), 1, header.size(), image.get());
    if (std::ferror(image.get())) {
        say("cannot read firmware %s\n", path);
        return nullptr;
    }
    const ImageSize size = size_of(image.get());
    if (size.known && size.bytes > max_image_size) {
        say("firmware too large %s\n", path);
        return nullptr;
    }
    if (strict && !whole_image(path, size))
        return nullptr;
    return image;
}

} // namespace

File open_image(const char* path, bool strict, ImageHeader& header)
{
    std::size_t header_bytes = 0;
    return open_image(path, strict, header, header_bytes);
}

bool read_image(const char* path, bool strict, std::vector<std::uint8_t>& bytes)
{
    ImageHeader header{};
    std::size_t header_bytes = 0;
    const File image = open_image(path, strict, header, header_bytes);
    if (!image)
        return false;
    bytes.assign(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(header_bytes));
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
