// A private folder on POSIX: mkdtemp makes it mode 0700 under a name no one can guess.
#include "station/image_copy.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

bool make_private_folder(std::string& folder, std::string& why)
{
    const char* place = std::getenv("TMPDIR");
    std::string pattern = std::string(place && *place ? place : "/tmp") + "/flasher-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        why = pattern.substr(0, pattern.size() - 6) + "...: " + std::strerror(errno);
        return false;
    }
    folder = name.data();
    return true;
}

void remove_private_folder(const std::string& folder)
{
    rmdir(folder.c_str());
}
