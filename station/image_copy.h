// The image as the station read it, once, in a folder of its own that only
// this user may enter: every child flashes exactly those bytes, whatever the
// image was (a pipe can be read only once; a file may be replaced meanwhile).
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct ImageCopy {
    std::string folder;  // empty: no copy
    std::string path;    // the file the children are given as IMAGE
};

// Says why and returns false when the copy cannot be made.
bool make_image_copy(std::span<const std::uint8_t> bytes, ImageCopy& copy);
// Removes the copy and its folder; nothing when there is none.
void remove_image_copy(ImageCopy& copy);

// The platform's part: a new folder that only this user may enter, in the
// place for temporary files. Returns false, with errno's text in `why`.
bool make_private_folder(std::string& folder, std::string& why);
void remove_private_folder(const std::string& folder);
