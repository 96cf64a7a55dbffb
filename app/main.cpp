#include "app/dispatch.h"
#include "flasher/build_values.h"

// FLASHER_BUILD_VALUES names this program's table; the build sets it. Only
// here does the process end: with the run's status, or as its interrupt would.
int main(int argc, char** argv)
{
    const flasher::Outcome outcome = app::run_program(argc, argv, FLASHER_BUILD_VALUES);
    if (outcome.interrupted)
        app::end_interrupted_program();
    return outcome.status;
}
