/*
 * Writes the image's bytes to a file in a new private folder and later removes both. Where
 * keep_only_open succeeds, an open descriptor carries the copy; elsewhere an exit handler stands
 * behind the caller's own removal.
 */
#include "station/image_copy.h"

#include "flasher/say.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The copy that still has a name, for a station that ends by exit() from deep
// inside a library, where no caller gets to remove it.
ImageCopy named_copy;

void remove_named_copy()
{
    remove_image_copy(named_copy);
}

}  // namespace

bool make_image_copy(std::span<const std::uint8_t> bytes, ImageCopy& copy)
{
    std::string why;
    if (!make_private_folder(copy.folder, why)) {
        say_failure("cannot make a folder for the image's copy: %s\n", why.c_str());
        copy.folder.clear();
        return false;
    }
    copy.path = copy.folder + "/image";
    std::FILE* file = std::fopen(copy.path.c_str(), "wb");
    bool written = file && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Taken before fclose, which may overwrite the reason fwrite failed.
    const int error = errno;
    // The close comes first in the chain, so that a short write still closes the file; buffered
    // bytes may also fail only here.
    written = file && std::fclose(file) == 0 && written;
    if (!written) {
        say_failure("cannot write the image's copy %s: %s\n", copy.path.c_str(), std::strerror(error));
        remove_image_copy(copy);
        return false;
    }
    if (keep_only_open(copy))
        return true;
    static const bool removed_at_exit = std::atexit(remove_named_copy) == 0;
    if (removed_at_exit)
        named_copy = copy;
    return true;
}

void remove_image_copy(ImageCopy& copy)
{
    close_kept(copy);
    if (!copy.folder.empty()) {
        std::remove(copy.path.c_str());
        remove_private_folder(copy.folder);
        // The exit handler forgets a folder that its caller has already removed.
        if (&copy != &named_copy && named_copy.folder == copy.folder)
            named_copy = {};
    }
    copy = {};
}
