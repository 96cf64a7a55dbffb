#include "flasher/interrupted_run.h"

#include "flasher/say.h"

#include <cstdio>

std::string interrupted_line(const Progress& progress, bool erase_only)
{
    if (!progress.erase_sent)
        return "interrupted while searching; the unit was not touched\n";
    if (progress.pages_sent == 0)
        return erase_only ? "interrupted after the erase; erase the unit again\n"
                          : "interrupted after the erase; flash the unit again\n";
    return "interrupted after page " + std::to_string(progress.pages_sent - 1) +
           "; the unit holds part of the image, flash it again\n";
}

void say_interrupted_run(const Progress& progress, bool erase_only)
{
    say(interrupted_line(progress, erase_only));
    std::fflush(stderr);
}
