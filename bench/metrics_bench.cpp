// What one rewrite of the --metrics file costs the station: the text made
// from a busy station's figures and the file replaced whole (written beside
// it, flushed to disk, renamed over it), timed REPEATS times in FOLDER.
// Prints one row of the bench's table: the folder's file system, the file's
// bytes, and the wall time per rewrite (mean, median, p99, max).
//   metrics_bench FOLDER [REPEATS]
#include "station/metrics.h"
#include "station/metrics_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: metrics_bench FOLDER [REPEATS]\n");
        return 2;
    }
    const std::string path = (std::filesystem::path(argv[1]) / "bench.prom").string();
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 1000;
    station::StationFigures figures;
    figures.start_time = 1798765432.25;
    figures.flashing = true;
    figures.image = "/srv/flasher/firmware.bin";
    figures.sha256 = std::string(64, 'a');
    std::vector<double> micros;
    std::size_t bytes = 0;
    for (int i = 0; i < repeats; ++i) {
        figures.ended.done = i;
        figures.running = i % 8;
        station::add_duration(figures, 18.4 + (i % 10) * 0.1);
        const auto start = std::chrono::steady_clock::now();
        const std::string text = station::metrics_text(figures);
        const std::string why = station::replace_file(path, text);
        const auto end = std::chrono::steady_clock::now();
        if (!why.empty()) {
            std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), why.c_str());
            return 1;
        }
        bytes = text.size();
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::filesystem::remove(path);
    std::sort(micros.begin(), micros.end());
    double sum = 0;
    for (const double m : micros)
        sum += m;
    const auto at = [&](double share) {
        return micros[std::min(micros.size() - 1,
                               static_cast<std::size_t>(share * static_cast<double>(micros.size())))];
    };
    std::printf("| %s | %zu | %d | %.1f | %.1f | %.1f | %.1f |\n", argv[1], bytes, repeats,
                sum / static_cast<double>(micros.size()), at(0.5), at(0.99), micros.back());
    return 0;
}
