// The POSIX pauses as a system without Linux's extras builds them (macOS: no
// prctl, no absolute clock_nanosleep), so that the benchmark can set what such
// a user gets beside the Linux build's figures on the same machine.
#undef FLASHER_LINUX_EXTRAS
#define FLASHER_LINUX_EXTRAS 0
#include "platform/pause_posix.cpp"
