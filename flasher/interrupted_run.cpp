#include "flasher/interrupted_run.h"

#include "flasher/run_lines.h"

namespace flasher {

std::string interrupted_line(const Progress& progress, bool erase_only)
{
    using namespace run_lines;
    if (!progress.erase_sent)
        return whole_line(interrupted_searching);
    if (progress.pages_sent == 0)
        return whole_line(erase_only ? interrupted_after_erase_erase : interrupted_after_erase_flash);
    return whole_line(interrupted_after_page,
                      std::to_string(progress.pages_sent - 1) + std::string(interrupted_part_written));
}

}  // namespace flasher
