// The image as the station read it, once, in a folder of its own that only
// this user may enter: every child flashes exactly those bytes, whatever the
// image was (a pipe can be read only once; a file may be replaced meanwhile).
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct ImageCopy {
    std::string folder;  // the copy's folder while it has a name; empty: none
    std::string path;    // what the children are given as IMAGE; empty: no copy
    int held = -1;       // the copy, open, once its name is gone; -1: none
};

// Says why and returns false when the copy cannot be made.
bool make_image_copy(std::span<const std::uint8_t> bytes, ImageCopy& copy);
// Removes the copy and its folder; nothing when there is none.
void remove_image_copy(ImageCopy& copy);

// The platform's part: a new folder that only this user may enter, in the
// place for temporary files. Returns false, with errno's text in `why`.
bool make_private_folder(std::string& folder, std::string& why);
void remove_private_folder(const std::string& folder);

// Where the platform lets a child open a file that has lost its name, through
// a descriptor it inherits (Linux: /proc/self/fd), the copy's name and folder
// are removed at once and the children are given that descriptor's name: then
// nothing is left behind however the station ends, SIGKILL too. False, the
// copy as it was, where the platform cannot.
bool keep_only_open(ImageCopy& copy);
// Closes what keep_only_open kept.
void close_kept(ImageCopy& copy);
