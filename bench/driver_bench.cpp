// Times one whole run of the driver with the real pauses, over a transport that
// answers every write at once, so that what is left is the pauses and the
// driver's own cost. Prints one table row.
//   driver_bench libusb|winusb IMAGE
//   driver_bench usleep        what a plain usleep(1000) overshoots, for comparison
#include "flasher/build_values.h"
#include "app/dispatch.h"
#include "usb/usb.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

struct usb::UsbConnection {
    int unused;
};

namespace {

using Clock = std::chrono::steady_clock;

struct Write {
    Clock::time_point start;
    Clock::time_point end;
    std::size_t size;
};

usb::UsbConnection connection{};
// Space for a full image's writes, touched up front so that the recording adds
// the same to the peak memory of every run.
std::vector<Write> writes(20000);
std::size_t written = 0;

// The peak resident memory in KiB: Linux counts ru_maxrss in KiB, macOS in bytes.
long peak_kib(const rusage& usage)
{
#if defined(__APPLE__)
    return usage.ru_maxrss / 1024;
#else
    return usage.ru_maxrss;
#endif
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double cpu_seconds(const rusage& r)
{
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

usb::UsbConnection* usb::open_usb(const char*, const char*)
{
    return &connection;
}

// The benchmark's runs name no option: nothing lists or counts units.
int usb::list_usb(std::span<usb::UsbUnit>, std::span<const usb::UsbUnit>)
{
    return 0;
}

void usb::describe_usb(usb::UsbConnection&, usb::UsbUnit& unit)
{
    unit = usb::UsbUnit{};
}

int usb::count_usb(const char*)
{
    return 1;
}

// No unit here has a driver of its own to be bound to.
bool usb::usb_unit_not_bound(const char*, const char*)
{
    return false;
}

const char* usb::usb_library_version()
{
    return "";
}

int usb::write_usb(usb::UsbConnection&, std::span<const std::uint8_t> data, unsigned)
{
    Write& write = writes.at(written++);
    write.start = Clock::now();
    write.size = data.size();
    write.end = Clock::now();
    return static_cast<int>(data.size());
}

int usleep_baseline()
{
    constexpr int count = 2000;
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        const Clock::time_point start = Clock::now();
        usleep(1000);
        sum += seconds(Clock::now() - start) * 1e6 - 1000;
    }
    std::printf("%.1f us (%.2f %%)\n", sum / count, sum / count / 10);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "usleep") == 0)
        return usleep_baseline();
    if (argc != 3 || (std::strcmp(argv[1], "libusb") && std::strcmp(argv[1], "winusb"))) {
        std::fprintf(stderr, "usage: %s libusb|winusb IMAGE\n", argv[0]);
        return 2;
    }
    const bool libusb = std::strcmp(argv[1], "libusb") == 0;
    const flasher::BuildValues& values = libusb ? flasher::libusb_build_values : flasher::winusb_build_values;

    // The program's own lines would only cost the terminal's time.
    const int saved = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    char program[] = "flasher";
    char* args[] = {program, argv[2], nullptr};
    const Clock::time_point start = Clock::now();
    const int status = app::run_program(2, args, values).status;
    const Clock::time_point end = Clock::now();
    dup2(saved, 2);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    // Each pause runs from the end of the write it follows to the start of the next.
    std::vector<double> chunk_pauses;
    double erase_pause = 0;
    for (std::size_t i = 0; i + 1 < written; ++i) {
        const double gap = seconds(writes[i + 1].start - writes[i].end) * 1e6;
        if (i == 0)
            erase_pause = gap;
        else if (writes[i].size == 64)
            chunk_pauses.push_back(gap);
    }
    const double chunk = static_cast<double>(values.chunk_pause.count());
    const std::size_t chunks = chunk_pauses.size() + (written && writes[written - 1].size == 64 ? 1 : 0);
    const double floor =
        static_cast<double>(values.erase_pause.count()) / 1e6 + static_cast<double>(chunks) * chunk / 1e6;
    const double wall = seconds(end - start);

    std::printf("| %s | %zu | %d | %.3f | %.3f | %.4f | %.2f %% | %.0f us |", argv[1], written, status, wall, floor,
                wall / floor, 100 * cpu_seconds(usage) / wall,
                erase_pause - static_cast<double>(values.erase_pause.count()));
    if (chunk > 0 && !chunk_pauses.empty()) {
        std::sort(chunk_pauses.begin(), chunk_pauses.end());
        double sum = 0;
        for (double p : chunk_pauses)
            sum += p;
        const double mean = sum / static_cast<double>(chunk_pauses.size()) - chunk;
        const double p99 = chunk_pauses[chunk_pauses.size() * 99 / 100] - chunk;
        std::printf(" %.1f us (%.2f %%) | %.1f us | %.1f us | %.1f us |", mean, 100 * mean / chunk, p99,
                    chunk_pauses.back() - chunk, chunk_pauses.front());
    } else {
        std::printf(" - | - | - | - |");
    }
    std::printf(" %ld KiB |\n", peak_kib(usage));
    return 0;
}
