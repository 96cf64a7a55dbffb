#include "platform/journal.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool error_stream_is_journal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream)
        return false;
    // "DEVICE:INODE", each a decimal number; one too large is no match.
    char* end = nullptr;
    errno = 0;
    const unsigned long long device = std::strtoull(stream, &end, 10);
    if (end == stream || *end != ':')
        return false;
    const char* const second = end + 1;
    const unsigned long long inode = std::strtoull(second, &end, 10);
    if (end == second || *end != '\0' || errno == ERANGE)
        return false;
    struct stat status { };
    if (fstat(STDERR_FILENO, &status) != 0)
        return false;
    return static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

// The journal takes a failure's priority from its line's mark (flasher/say.h).
void keep_failure(FailureOf, std::string_view)
{
}

}  // namespace platform
