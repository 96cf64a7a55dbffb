// The image as the station read it, once, kept where only this user may open
// it: every child flashes exactly those bytes, whatever the image was (a pipe
// can be read only once; a file may be replaced meanwhile).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace station {

struct ImageCopy {
    std::string folder;       // the copy's own folder while it has a name to remove; empty: none
    std::string path;         // what the children are given as IMAGE; empty: no copy
    std::intptr_t held = -1;  // the copy, kept open by the station (a descriptor, or a handle); -1: none
};

// Says why and returns false when the copy cannot be made.
bool make_image_copy(std::span<const std::uint8_t> bytes, ImageCopy& copy);
// Removes the copy, or lets it go; nothing when there is none.
void remove_image_copy(ImageCopy& copy);

// The platform's part: the bytes written to a new copy that only this user may
// open, kept so that as little as the platform allows is left behind however
// the station ends. Where the copy goes only when it is removed, `folder` names
// what to remove. Says why and returns false when it cannot.
//   Linux: in a folder of mode 0700, which goes at once with the copy's name; the
//     children are given the name of the descriptor the station holds and they
//     inherit (/proc/self/fd/N), freed by the system with the last of them.
//   Other POSIX systems: in a folder of mode 0700, removed when the station ends.
//   Windows: a file in the user's temporary folder that Windows deletes once the
//     last handle to it is closed; the children inherit the station's handle,
//     so that it goes with the last of them even when the station is killed.
bool write_private_copy(std::span<const std::uint8_t> bytes, ImageCopy& copy);
// Closes what the station holds of the copy and removes what has a name to remove.
void remove_private_copy(ImageCopy& copy);

}  // namespace station
