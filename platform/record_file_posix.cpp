// The report file on POSIX: O_APPEND, so that every write lands whole at the
// end whoever else appends, and fsync before a record counts as written.
#include "platform/record_file.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

int file = -1;

}  // namespace

bool open_record_file(const char* path)
{
    do
        file = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    while (file < 0 && errno == EINTR);
    return file >= 0;
}

bool append_record_line(std::string_view line)
{
    // One write or none: a second write for the rest could land behind another
    // process's line, so a short write is a failed one.
    ssize_t written = -1;
    do
        written = write(file, line.data(), line.size());
    while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(line.size()))
        return false;
    int flushed = -1;
    do
        flushed = fsync(file);
    while (flushed != 0 && errno == EINTR);
    return flushed == 0;
}

std::string host_name()
{
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) != 0)
        return {};
    return name.data();
}
