#include "flasher/interrupted_run.h"

#include "flasher/say.h"
#include "platform/interrupt.h"

#include <cstdio>

void end_interrupted_run(const Progress& progress, bool erase_only)
{
    if (!progress.erase_sent)
        say("interrupted while searching; the unit was not touched\n");
    else if (progress.pages_sent == 0)
        say(erase_only ? "interrupted after the erase; erase the unit again\n"
                       : "interrupted after the erase; flash the unit again\n");
    else
        say("interrupted after page %d; the unit holds part of the image, flash it again\n", progress.pages_sent - 1);
    std::fflush(stderr);
    end_as_interrupted();
}
