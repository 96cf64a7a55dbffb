#include "station/image_copy.h"

#include "flasher/say.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

bool make_image_copy(std::span<const std::uint8_t> bytes, ImageCopy& copy)
{
    std::string why;
    if (!make_private_folder(copy.folder, why)) {
        say("cannot make a folder for the image's copy: %s\n", why.c_str());
        copy.folder.clear();
        return false;
    }
    copy.path = copy.folder + "/image";
    std::FILE* file = std::fopen(copy.path.c_str(), "wb");
    bool written = file && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const int error = errno;
    written = file && std::fclose(file) == 0 && written;
    if (!written) {
        say("cannot write the image's copy %s: %s\n", copy.path.c_str(), std::strerror(error));
        remove_image_copy(copy);
        return false;
    }
    return true;
}

void remove_image_copy(ImageCopy& copy)
{
    if (copy.folder.empty())
        return;
    std::remove(copy.path.c_str());
    remove_private_folder(copy.folder);
    copy.folder.clear();
}
