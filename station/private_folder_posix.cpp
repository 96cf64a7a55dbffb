// A private folder on POSIX: mkdtemp makes it mode 0700 under a name no one can
// guess. On Linux the copy then loses its name at once and lives on as a
// descriptor every child inherits, freed by the system with the last process.
#include "station/image_copy.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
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

bool keep_only_open(ImageCopy& copy)
{
#if FLASHER_LINUX_EXTRAS
    // Without close-on-exec: every child inherits it, and its own open of
    // /proc/self/fd/N gives it a file position of its own.
    const int held = open(copy.path.c_str(), O_RDONLY);
    if (held < 0)
        return false;
    std::remove(copy.path.c_str());
    remove_private_folder(copy.folder);
    copy.folder.clear();
    copy.path = "/proc/self/fd/" + std::to_string(held);
    copy.held = held;
    return true;
#else
    (void)copy;
    return false;
#endif
}

void close_kept(ImageCopy& copy)
{
    if (copy.held >= 0)
        close(copy.held);
    copy.held = -1;
}
