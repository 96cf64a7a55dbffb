// The image's copy on POSIX: mkdtemp makes a folder of mode 0700 under a name
// no one can guess, and the copy is written there. On Linux the copy then loses
// its name at once and lives on as a descriptor every child inherits, freed by
// the system with the last process.
#include "station/image_copy.h"

#include "flasher/say.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace station {

namespace {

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

// Where a child can open a file that has lost its name through a descriptor it
// inherits (Linux: /proc/self/fd), the copy's name and folder go at once and the
// children are given that descriptor's name: then nothing is left behind
// however the station ends, SIGKILL too. False, the copy as it was, elsewhere.
bool keep_only_open(ImageCopy& copy)
{
#if FLASHER_LINUX_EXTRAS
    // Without close-on-exec: every child inherits it, and its own open of
    // /proc/self/fd/N gives it a file position of its own.
    const int held = open(copy.path.c_str(), O_RDONLY);
    if (held < 0)
        return false;
    std::remove(copy.path.c_str());
    rmdir(copy.folder.c_str());
    copy.folder.clear();
    copy.path = "/proc/self/fd/" + std::to_string(held);
    copy.held = held;
    return true;
#else
    (void)copy;
    return false;
#endif
}

}  // namespace

bool write_private_copy(std::span<const std::uint8_t> bytes, ImageCopy& copy)
{
    std::string why;
    if (!make_private_folder(copy.folder, why)) {
        flasher::say_failure("cannot make a folder for the image's copy: %s\n", why.c_str());
        return false;
    }
    copy.path = copy.folder + "/image";
    std::FILE* file = std::fopen(copy.path.c_str(), "wb");
    // The errno of the call that failed: the open, the write, or the close
    // that flushed what the write had buffered.
    bool written = file && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    int error = written ? 0 : errno;
    if (file && std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        flasher::say_failure("cannot write the image's copy %s: %s\n", copy.path.c_str(), std::strerror(error));
        remove_private_copy(copy);
        return false;
    }
    keep_only_open(copy);
    return true;
}

void remove_private_copy(ImageCopy& copy)
{
    if (copy.held >= 0)
        close(static_cast<int>(copy.held));
    copy.held = -1;
    if (!copy.folder.empty()) {
        std::remove(copy.path.c_str());
        rmdir(copy.folder.c_str());
    }
}

}  // namespace station
