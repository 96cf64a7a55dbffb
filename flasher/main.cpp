#include "flasher/build_values.h"
#include "flasher/run.h"

// FLASHER_BUILD_VALUES names this program's table; the build sets it.
int main(int argc, char** argv)
{
    return run_flasher(argc, argv, FLASHER_BUILD_VALUES);
}
