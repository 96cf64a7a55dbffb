// Windows has no journal on standard error: lines go as they are.
#include "platform/journal.h"

bool error_stream_is_journal()
{
    return false;
}
