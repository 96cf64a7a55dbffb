#include "flasher/build_values.h"
#include "app/dispatch.h"

// FLASHER_BUILD_VALUES names this program's table; the build sets it.
int main(int argc, char** argv)
{
    return run_program(argc, argv, FLASHER_BUILD_VALUES);
}
