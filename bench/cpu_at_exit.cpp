// Preloaded into the processes of a benchmark run: as each ends, it appends
// one line to the file that FLASHER_BENCH_CPU names, "PID SELF CHILDREN", the
// CPU seconds of its own threads and of the children it waited for, so that a
// parent's own cost can be kept apart from its children's.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

double seconds(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

[[gnu::destructor]] void write_cpu()
{
    const char* path = std::getenv("FLASHER_BENCH_CPU");
    if (!path)
        return;
    rusage self{};
    rusage children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    char line[96];
    const int length = std::snprintf(line, sizeof line, "%d %.6f %.6f\n", static_cast<int>(getpid()), seconds(self),
                                     seconds(children));
    const int file = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (file < 0)
        return;
    // One write, so that the lines of processes ending together never mix.
    if (write(file, line, static_cast<std::size_t>(length)) != length)
        std::perror("cpu_at_exit");
    close(file);
}

}  // namespace
