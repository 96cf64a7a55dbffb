// The record's line on its own: one JSON object and a newline, every field in
// its form, whatever bytes the unit and the command line bring.
#include "flasher/build_values.h"
#include "flasher/report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;
using namespace std::chrono;

// 2026-12-18T22:01:39.123Z
const system_clock::time_point ended = system_clock::time_point(seconds(1797631299) + milliseconds(123));

usb::UsbUnit unit_at(const char* location, const char* serial)
{
    usb::UsbUnit unit{};
    std::snprintf(unit.location.data(), unit.location.size(), "%s", location);
    std::snprintf(unit.serial.data(), unit.serial.size(), "%s", serial);
    unit.ids = usb::usb_ids.front();
    return unit;
}

// Checks the framing first, then parses without exceptions: text that is not JSON comes back as a
// discarded value, so a caller tests is_discarded() before it relies on the fields.
Json parsed(const std::string& line)
{
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // The first newline must also be the last byte. A newline inside a field passes only when
    // escaped, as a backslash and an n.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    return Json::parse(line, nullptr, false);
}

TEST(RecordLine, AFlashThatFailedPartWay)
{
    const usb::UsbUnit unit = unit_at("1-3.2", "0123");
    flasher::ImageTally image;
    image.bytes = 6171;
    image.whole = true;
    image.sha256 = std::string(64, 'a');
    const flasher::RunRecord record{.unit = &unit,
                                    .image_path = "fw/image.bin",
                                    .image = &image,
                                    .result = flasher::RunResult::failed,
                                    .last_line = "error during flashing\n",
                                    .pages = 2};
    const std::string line = flasher::record_line(record, flasher::libusb_build_values, ended, 2.1234567, "station-4");

    // The fields in the order the records guide (docs/records.md) gives them.
    EXPECT_EQ(line, "{\"time\":\"2026-12-18T22:01:39.123Z\",\"seconds\":2.123,\"host\":\"station-4\","
                    "\"program\":\"flasher-libusb\",\"version\":\"1.0.0\",\"location\":\"1-3.2\",\"serial\":\"0123\","
                    "\"ids\":\"2dff:d501\",\"action\":\"flash\",\"erase_all\":false,\"image\":\"fw/image.bin\","
                    "\"image_bytes\":6171,\"image_sha256\":\"" +
                        std::string(64, 'a') +
                        "\",\"result\":\"failed\","
                        "\"message\":\"error during flashing\",\"pages\":2}\n");
}

TEST(RecordLine, AnEraseWithNoUnitHasNullsWhereNothingIsKnown)
{
    const flasher::RunRecord record{
        .erase_only = true, .erase_all = true, .result = flasher::RunResult::failed, .last_line = "open usb failed\n"};
    const Json json = parsed(flasher::record_line(record, flasher::winusb_build_values, ended, 16.0004, "PC"));
    ASSERT_FALSE(json.is_discarded());
    EXPECT_EQ(json["program"], "flasher-winusb");
    EXPECT_TRUE(json["location"].is_null());
    EXPECT_TRUE(json["serial"].is_null());
    EXPECT_EQ(json["ids"], "2dff:d501");
    EXPECT_EQ(json["action"], "erase");
    EXPECT_EQ(json["erase_all"], true);
    EXPECT_TRUE(json["image"].is_null());
    EXPECT_TRUE(json["image_bytes"].is_null());
    EXPECT_TRUE(json["image_sha256"].is_null());
    EXPECT_EQ(json["message"], "open usb failed");
    EXPECT_EQ(json["seconds"], 16.0);
    EXPECT_EQ(json["pages"], 0);
}

TEST(RecordLine, AnImageNotReadToItsEndHasNoSizeOrDigest)
{
    flasher::ImageTally image;
    image.bytes = 2059;
    image.sha256 = std::string(64, 'b');
    const flasher::RunRecord record{.image_path = "/dev/stdin",
                                    .image = &image,
                                    .result = flasher::RunResult::interrupted,
                                    .last_line = "interrupted after the erase; flash the unit again\n"};
    const Json json = parsed(flasher::record_line(record, flasher::libusb_build_values, ended, 1, "h"));
    EXPECT_EQ(json["image"], "/dev/stdin");
    EXPECT_TRUE(json["image_bytes"].is_null());
    EXPECT_TRUE(json["image_sha256"].is_null());
    EXPECT_EQ(json["result"], "interrupted");
    EXPECT_EQ(json["message"], "interrupted after the erase; flash the unit again");
}

TEST(RecordLine, ADoneRunHasAnEmptyMessage)
{
    const usb::UsbUnit unit = unit_at("1", "");
    const flasher::RunRecord record{
        .unit = &unit, .erase_only = true, .result = flasher::RunResult::done, .last_line = "erased\n"};
    const Json json = parsed(flasher::record_line(record, flasher::libusb_build_values, ended, 2.0305, "h"));
    EXPECT_EQ(json["result"], "done");
    EXPECT_EQ(json["message"], "");
    EXPECT_EQ(json["serial"], "");
}

// Quotes, backslashes and control bytes (as a unit's text reaches the record
// they are already shown as \xNN, but a path or a line is the user's) and
// bytes that are not UTF-8: still one valid JSON line, the text kept wherever
// it is valid.
TEST(RecordLine, HostileTextStaysOneValidLine)
{
    const usb::UsbUnit unit = unit_at("1", "a\"b\\c\\x01\\x1b");
    flasher::ImageTally image;
    const std::string path = "dir\n\"x\"\\\x01\xff\xc3\x28.bin";
    const std::string last = std::string("serial \"q\\\"\t\x7f\xe2\x82 matches more than one unit\n");
    const flasher::RunRecord record{.unit = &unit,
                                    .image_path = path.c_str(),
                                    .image = &image,
                                    .result = flasher::RunResult::failed,
                                    .last_line = last};
    const Json json = parsed(flasher::record_line(record, flasher::libusb_build_values, ended, 1, "h\"ost"));
    ASSERT_FALSE(json.is_discarded());
    EXPECT_EQ(json["serial"], "a\"b\\c\\x01\\x1b");
    EXPECT_EQ(json["host"], "h\"ost");
    // Each byte that is not UTF-8 becomes U+FFFD.
    EXPECT_EQ(json["image"], "dir\n\"x\"\\\x01\xef\xbf\xbd\xef\xbf\xbd(.bin");
    EXPECT_EQ(json["message"], "serial \"q\\\"\t\x7f\xef\xbf\xbd matches more than one unit");
}

// What a handed report's keeper was told of each record, in order.
std::vector<bool> told;

void tell(bool written)
{
    told.push_back(written);
}

// A report handed to the run: the record names the image as the keeper gave
// it, and the keeper alone hears whether it was written, the failure too; the
// run says nothing of it and goes on as recorded.
TEST(HandedReport, TellsItsKeeperWhetherTheRecordWasWritten)
{
    const std::string path = testing::TempDir() + "handed_report_" +
                             std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".jsonl";
    const std::string unwritable = testing::TempDir() + "no such folder/report.jsonl";
    const usb::UsbUnit unit = unit_at("1-2", "A1");
    flasher::ImageTally image;
    flasher::RunRecord record{
        .unit = &unit, .image_path = "copy-of-image.bin", .image = &image, .result = flasher::RunResult::done};
    told.clear();
    for (const std::string& report_path : {path, unwritable}) {
        flasher::RunReport report;
        report.use_handed({.path = report_path.c_str(), .image_name = "as-given.bin", .tell_written = tell});
        EXPECT_TRUE(report.keeps_records());
        testing::internal::CaptureStderr();
        EXPECT_TRUE(report.write(record, flasher::libusb_build_values)) << report_path;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << report_path;
    }
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
    std::ifstream file(path);
    std::string line;
    ASSERT_TRUE(std::getline(file, line));
    EXPECT_EQ(parsed(line + "\n")["image"], "as-given.bin");
    std::remove(path.c_str());
}

}  // namespace
