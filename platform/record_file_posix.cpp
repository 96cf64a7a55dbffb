// The report file on POSIX: O_APPEND, so that every write lands whole at the
// end whoever else appends, and flushed to the drive before a record counts as
// written. Room for records is set aside past the end with Linux's fallocate;
// elsewhere only the free space is checked.
#include "platform/record_file.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform {

namespace {

// The line's bytes on the drive itself. macOS's fsync hands them to the drive
// only, which may hold them in its cache; F_FULLFSYNC asks the drive to write
// its cache out too. Where the file system refuses it as unsupported (some
// network and FUSE ones), fsync is the most there is; any other error is a
// failed flush.
int flush_to_disk(int descriptor)
{
#if defined(__APPLE__)
    if (fcntl(descriptor, F_FULLFSYNC) == 0)
        return 0;
    if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != EINVAL && errno != ENOTTY)
        return -1;
#endif
    return fsync(descriptor);
}

}  // namespace

RecordFile::~RecordFile()
{
    if (is_open())
        close(static_cast<int>(handle));
}

bool RecordFile::open(const char* path)
{
    int file = -1;
    do
        file = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    while (file < 0 && errno == EINTR);
    if (file < 0)
        return false;
    if (is_open())
        close(static_cast<int>(handle));
    handle = file;
    return true;
}

bool RecordFile::follow(const char* path)
{
    struct stat open_one { };
    struct stat named { };
    if (is_open() && fstat(static_cast<int>(handle), &open_one) == 0 && stat(path, &named) == 0 &&
        open_one.st_dev == named.st_dev && open_one.st_ino == named.st_ino)
        return true;
    return open(path);
}

bool RecordFile::append(std::string_view line)
{
    const int file = static_cast<int>(handle);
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
        flushed = flush_to_disk(file);
    while (flushed != 0 && errno == EINTR);
    return flushed == 0;
}

bool RecordFile::reserve(std::size_t room)
{
    const int file = static_cast<int>(handle);
    struct stat status { };
    if (!is_open() || fstat(file, &status) != 0)
        return false;
    // Nothing to set aside; fallocate refuses a length of 0.
    if (!S_ISREG(status.st_mode) || room == 0)
        return true;
#if FLASHER_LINUX_EXTRAS
    // The blocks past the end are the file's from now on: the appends that
    // follow write into them and cannot fail for want of space, whatever else
    // fills the file system meanwhile. Blocks that an earlier reservation set
    // aside are taken again, not added to.
    int reserved = -1;
    do
        reserved = fallocate(file, FALLOC_FL_KEEP_SIZE, status.st_size, static_cast<off_t>(room));
    while (reserved != 0 && errno == EINTR);
    if (reserved == 0)
        return true;
    // Only a file system without fallocate falls back on the check below; a
    // full one, or a file past its size limit, has not the room.
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return false;
#endif
    struct statvfs space { };
    if (fstatvfs(file, &space) != 0)
        return false;
    return static_cast<unsigned long long>(space.f_bavail) * space.f_frsize >= room;
}

std::string host_name()
{
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) != 0)
        return {};
    return name.data();
}

}  // namespace platform
