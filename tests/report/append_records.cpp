// append_records FILE NAME COUNT: appends COUNT records to FILE through the
// program's own report, each naming an image "NAME-I-" and a long tail, so
// that any two processes' lines that mixed would show.
#include "flasher/build_values.h"
#include "flasher/report.h"

#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    flasher::RunReport report;
    if (argc != 4 || !report.open(argv[1]))
        return 2;
    const int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
        const std::string path = std::string(argv[2]) + "-" + std::to_string(i) + "-" + std::string(6000, 'x');
        flasher::ImageTally image;
        flasher::RunRecord record{.search_started = std::chrono::steady_clock::now(),
                                  .image_path = path.c_str(),
                                  .image = &image,
                                  .result = flasher::RunResult::done};
        if (!report.write(record, flasher::libusb_build_values))
            return 1;
    }
    return 0;
}
