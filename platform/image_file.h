// The image file opened for reading, as fopen(path, "rb") opens it, and
// shared with whoever may delete it meanwhile: on Windows a station's copy of
// the image is a file that the station holds to be deleted once the last
// handle to it is closed, which only an open that shares the delete may open.
#pragma once

#include <cstdio>

namespace platform {

// nullptr when it cannot be opened.
std::FILE* open_image_file(const char* path);

}  // namespace platform
