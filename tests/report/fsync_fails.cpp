// Preloaded into a run: stands in for fsync on a drive that fails to take the
// data, as a failing disk or a lost network file system makes it fail (EIO).
#include <cerrno>

extern "C" int fsync(int)
{
    errno = EIO;
    return -1;
}
