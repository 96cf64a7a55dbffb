// The C library's fopen shares a file for reading and writing, never for its
// delete: the file is opened here with all three shared, then handed to the C
// library as a stream.
#include "platform/image_file.h"

#include "platform/windows_text.h"

#include <windows.h>

#include <cstdint>
#include <fcntl.h>
#include <io.h>

namespace platform {

std::FILE* open_image_file(const char* path)
{
    const HANDLE file =
        CreateFileW(wide_text(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    const int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(file);
        return nullptr;
    }
    std::FILE* stream = _fdopen(descriptor, "rb");
    if (!stream)
        _close(descriptor);
    return stream;
}

}  // namespace platform
