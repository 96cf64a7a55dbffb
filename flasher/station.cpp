#include "flasher/station.h"

#include "flasher/say.h"

int run_station(const CommandLine&, int, char**, const BuildValues&)
{
    say("--each is not built yet\n");
    return 1;
}
