// The image's copy on Windows: a file of its own in the user's temporary
// folder, made with FILE_FLAG_DELETE_ON_CLOSE, so that Windows deletes it once
// the last handle to it is closed. The station's handle is inheritable: every
// child holds it as well, and the copy lasts as long as the last of them, also
// when the station itself is ended by TerminateProcess. It is shared for
// reading and for that delete only, so no one writes to it meanwhile; the
// children open it by its name, sharing the delete (platform/image_file.h).
#include "station/image_copy.h"

#include "flasher/say.h"
#include "platform/windows_text.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace station {

namespace {

// The temporary folder, with its trailing backslash; empty when there is none.
// Wide: a folder in any script, as long as Windows allows.
std::string temporary_folder()
{
    const DWORD size = GetTempPathW(0, nullptr);
    if (size == 0)
        return {};
    std::wstring place(size, L'\0');
    const DWORD length = GetTempPathW(size, place.data());
    if (length == 0 || length >= size)
        return {};
    place.resize(length);
    return platform::narrow_text(place);
}

HANDLE handle_of(const ImageCopy& copy)
{
    return reinterpret_cast<HANDLE>(copy.held);
}

bool write_all(HANDLE file, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 20));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0)
            return false;
        bytes = bytes.subspan(written);
    }
    return true;
}

}  // namespace

bool write_private_copy(std::span<const std::uint8_t> bytes, ImageCopy& copy)
{
    const std::string place = temporary_folder();
    if (place.empty()) {
        flasher::say_failure("cannot make the image's copy: no folder for temporary files\n");
        return false;
    }
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    // A name not in use: CREATE_NEW never opens a file that someone put there.
    for (unsigned attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        copy.path = place + "flasher-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount()) +
                    "-" + std::to_string(attempt) + ".bin";
        file = CreateFileW(platform::wide_text(copy.path).c_str(), GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, &inherited, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        error = GetLastError();
        if (file == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS)
            break;
    }
    if (file == INVALID_HANDLE_VALUE) {
        flasher::say_failure("cannot write the image's copy %s: error %lu\n", copy.path.c_str(),
                             static_cast<unsigned long>(error));
        return false;
    }
    copy.held = reinterpret_cast<std::intptr_t>(file);
    if (!write_all(file, bytes)) {
        error = GetLastError();
        flasher::say_failure("cannot write the image's copy %s: error %lu\n", copy.path.c_str(),
                             static_cast<unsigned long>(error));
        remove_private_copy(copy);
        return false;
    }
    return true;
}

// Closing the station's handle deletes the copy once no child holds it either.
void remove_private_copy(ImageCopy& copy)
{
    if (copy.held != -1)
        CloseHandle(handle_of(copy));
    copy.held = -1;
}

}  // namespace station
