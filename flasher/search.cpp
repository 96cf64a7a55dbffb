#include "flasher/search.h"

#include "flasher/say.h"
#include "platform/interrupt.h"
#include "platform/pause.h"

namespace flasher {

Attempt search(const BuildValues& values, Attempt (*attempt)(void* context), void* context)
{
    for (int i = 0; i < search_attempts && !platform::interrupted(); ++i) {
        if (const Attempt found = attempt(context); found != Attempt::missed)
            return found;
        say(values.retry_message);
        platform::pause_for(search_pause);
    }
    return platform::interrupted() ? Attempt::interrupted : Attempt::missed;
}

}  // namespace flasher
