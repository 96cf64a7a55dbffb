// The metrics file on POSIX: rename() replaces the old name in one step.
#include "station/metrics_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace station {

namespace {

bool write_all(int file, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = write(file, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::string replace_file(const std::string& path, std::string_view text)
{
    // One name per process: two stations given one file never write into each other's.
    const std::string fresh = path + "." + std::to_string(getpid()) + ".tmp";
    int file = -1;
    do
        file = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    while (file < 0 && errno == EINTR);
    if (file < 0)
        return std::strerror(errno);
    // The exporter reads the file as a user of its own, whatever the station's
    // umask (a service's is often 0077); the figures hold nothing private.
    bool written = fchmod(file, 0644) == 0 && write_all(file, text) && fsync(file) == 0;
    int error = errno;
    if (close(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && rename(fresh.c_str(), path.c_str()) == 0)
        return {};
    if (written)
        error = errno;
    unlink(fresh.c_str());
    return std::strerror(error);
}

}  // namespace station
