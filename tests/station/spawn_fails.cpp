// Preloaded into a station: replaces posix_spawn and posix_spawnp on a
// machine whose process table is full, where every start of a child fails
// with EAGAIN, as both do.
#include <cerrno>
#include <spawn.h>

extern "C" int posix_spawn(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                           char* const[], char* const[])
{
    return EAGAIN;
}

extern "C" int posix_spawnp(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                            char* const[], char* const[])
{
    return EAGAIN;
}
