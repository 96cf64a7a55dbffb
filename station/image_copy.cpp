#include "station/image_copy.h"

#include <cstdlib>

namespace station {

namespace {

// The copy that still has a name to remove, for a station that ends by exit()
// from deep inside a library, where no caller gets to remove it.
ImageCopy named_copy;

void remove_named_copy()
{
    remove_image_copy(named_copy);
}

}  // namespace

bool make_image_copy(std::span<const std::uint8_t> bytes, ImageCopy& copy)
{
    if (!write_private_copy(bytes, copy)) {
        copy = {};
        return false;
    }
    if (copy.folder.empty())
        return true;
    static const bool removed_at_exit = std::atexit(remove_named_copy) == 0;
    if (removed_at_exit)
        named_copy = copy;
    return true;
}

void remove_image_copy(ImageCopy& copy)
{
    const bool named = !copy.folder.empty();
    remove_private_copy(copy);
    if (named && &copy != &named_copy && named_copy.folder == copy.folder)
        named_copy = {};
    copy = {};
}

}  // namespace station
