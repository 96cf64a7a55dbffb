// A private folder on Windows: a new folder in the user's own temporary
// folder, which other users cannot enter, under a name that is not in use.
#include "station/image_copy.h"

#include "platform/windows_text.h"

#include <windows.h>

#include <string>

bool make_private_folder(std::string& folder, std::string& why)
{
    // Wide: a folder in any script, whose name in UTF-8 may be longer in bytes
    // than MAX_PATH. GetTempPathW gives the size it needs when the buffer is short.
    std::wstring place(MAX_PATH + 1, L'\0');
    DWORD length = GetTempPathW(static_cast<DWORD>(place.size()), place.data());
    if (length > place.size()) {
        place.resize(length);
        length = GetTempPathW(static_cast<DWORD>(place.size()), place.data());
    }
    if (length == 0 || length >= place.size()) {
        why = "no folder for temporary files";
        return false;
    }
    place.resize(length);
    DWORD error = 0;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::wstring name = place + L"flasher-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(attempt);
        if (CreateDirectoryW(name.c_str(), nullptr)) {
            folder = narrow_text(name);
            return true;
        }
        error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS)
            break;
    }
    why = narrow_text(place) + ": error " + std::to_string(error);
    return false;
}

void remove_private_folder(const std::string& folder)
{
    RemoveDirectoryW(wide_text(folder).c_str());
}

// A file open in a child cannot lose its name on Windows: the copy keeps it,
// and is removed when the station ends.
bool keep_only_open(ImageCopy&)
{
    return false;
}

void close_kept(ImageCopy& copy)
{
    copy.held = -1;
}
