#include "platform/journal.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

bool error_stream_is_journal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream)
        return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char after = '\0';
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &after) != 2)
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
