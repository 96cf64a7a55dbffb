#include "platform/image_file.h"

namespace platform {

std::FILE* open_image_file(const char* path)
{
    return std::fopen(path, "rb");
}

}  // namespace platform
