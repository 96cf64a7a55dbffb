// A private folder on Windows: a new folder in the user's own temporary
// folder, which other users cannot enter, under a name that is not in use.
#include "station/image_copy.h"

#include <windows.h>

#include <cstdio>

bool make_private_folder(std::string& folder, std::string& why)
{
    char place[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathA(sizeof place, place);
    if (length == 0 || length > MAX_PATH) {
        why = "no folder for temporary files";
        return false;
    }
    DWORD error = 0;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        char name[MAX_PATH + 32];
        std::snprintf(name, sizeof name, "%sflasher-%lu-%u-%u", place,
                      static_cast<unsigned long>(GetCurrentProcessId()), static_cast<unsigned>(GetTickCount()),
                      attempt);
        if (CreateDirectoryA(name, nullptr)) {
            folder = name;
            return true;
        }
        error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS)
            break;
    }
    why = std::string(place) + ": error " + std::to_string(error);
    return false;
}

void remove_private_folder(const std::string& folder)
{
    RemoveDirectoryA(folder.c_str());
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
