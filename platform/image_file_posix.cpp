#include "platform/image_file.h"

std::FILE* open_image_file(const char* path)
{
    return std::fopen(path, "rb");
}
