// The room set aside for a record before a unit's run: never less than the
// record that run can write, whatever bytes its unit, its image's path, the
// machine's name and its last line bring, each at its longest.
#include "flasher/build_values.h"
#include "flasher/report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace {

// One kind of text at its longest in every field: how JSON escapes it decides the size.
struct RoomCase {
    const char* name;
    char byte;
    std::size_t path_bytes;  // 0: an erase
};

void PrintTo(const RoomCase& c, std::ostream* out)
{
    *out << c.name;
}

class RecordRoom : public testing::TestWithParam<RoomCase> { };

TEST_P(RecordRoom, HoldsTheLongestRecordOfTheRun)
{
    const RoomCase& c = GetParam();
    usb::UsbUnit unit{};
    unit.location.fill(c.byte);
    unit.location.back() = '\0';
    unit.serial.fill(c.byte);
    unit.serial.back() = '\0';
    unit.ids = usb::usb_ids.front();
    const std::string path(c.path_bytes, c.byte);
    // A message that names the image, as "cannot read image PATH" does, and
    // the port; a child's last line of that length too.
    const std::string message = std::string(200, c.byte) + path + std::string(unit.location.data()) + "\n";
    flasher::ImageTally image;
    image.bytes = std::numeric_limits<long long>::max();
    image.whole = true;
    image.sha256 = std::string(64, 'f');
    const flasher::RunRecord record{.unit = &unit,
                                    .erase_only = c.path_bytes == 0,
                                    .erase_all = true,
                                    .image_path = c.path_bytes ? path.c_str() : nullptr,
                                    .image = &image,
                                    .result = flasher::RunResult::interrupted,
                                    .last_line = message,
                                    .pages = std::numeric_limits<int>::max()};
    const std::string host(255, c.byte);
    const auto ended = std::chrono::system_clock::now();
    for (const flasher::BuildValues* values : {&flasher::libusb_build_values, &flasher::winusb_build_values}) {
        const std::string line = flasher::record_line(record, *values, ended, 123456789.123, host);
        EXPECT_LE(line.size(), flasher::record_room(c.path_bytes ? path.c_str() : nullptr, *values)) << values->program;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordRoom,
                         testing::Values(RoomCase{"PlainText", 'a', 40}, RoomCase{"Quotes", '"', 40},
                                         RoomCase{"ControlBytes", '\x01', 40}, RoomCase{"NotUtf8", '\xff', 40},
                                         RoomCase{"LongPath", '\x01', 4096}, RoomCase{"Erase", '\x01', 0}),
                         [](const testing::TestParamInfo<RoomCase>& param) { return std::string(param.param.name); });

}  // namespace
