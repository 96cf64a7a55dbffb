// Images that fail to read part-way, as a failing disk would. The test binary
// wraps fopen: a path "failing:N" opens a stream that gives N bytes, then an
// I/O error.
#include "flasher/build_values.h"
#include "app/dispatch.h"
#include "tests/support/capture.h"
#include "tests/support/scripted_usb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern "C" std::FILE* __real_fopen(const char* path, const char* mode);

namespace {

ssize_t read_until_failure(void* cookie, char* buffer, std::size_t size)
{
    auto* left = static_cast<std::size_t*>(cookie);
    if (*left == 0) {
        errno = EIO;
        return -1;
    }
    const std::size_t n = std::min(size, *left);
    std::memset(buffer, 0x5A, n);
    *left -= n;
    return static_cast<ssize_t>(n);
}

int close_failing(void* cookie)
{
    delete static_cast<std::size_t*>(cookie);
    return 0;
}

}  // namespace

extern "C" std::FILE* __wrap_fopen(const char* path, const char* mode)
{
    if (std::strncmp(path, "failing:", 8) != 0)
        return __real_fopen(path, mode);
    auto* left = new std::size_t(std::strtoul(path + 8, nullptr, 10));
    return fopencookie(left, mode, {read_until_failure, nullptr, nullptr, close_failing});
}

namespace {

struct Case {
    std::size_t readable;
    std::string err;
    std::size_t writes;  // that reached the device
};

TEST(ReadErrorOnScriptedUsb, EndsTheRunWithoutATrailer)
{
    const std::string go = "continuing with flashing\nerased\n";
    const Case cases[] = {
        {5, "cannot read firmware failing:5\n", 0},  // in the header: the device is never touched
        {11, go + "cannot read firmware failing:11\n", 3},
        {11 + 2048 * 2 + 16, go + "page: 0  \npage: 1  \ncannot read firmware failing:4123\n", 3 + 2 * 33},
        {11 + 2048 * 2 + 100, go + "page: 0  \npage: 1  \ncannot read firmware failing:4207\n", 3 + 2 * 33},
    };
    for (const flasher::BuildValues* values : {&flasher::libusb_build_values, &flasher::winusb_build_values}) {
        for (const Case& c : cases) {
            std::string path = "failing:" + std::to_string(c.readable);
            char program[] = "flasher";
            char* argv[] = {program, path.data(), nullptr};
            reset_usb();
            int status = -1;
            const std::string err = capture_stderr([&] { status = app::run_program(2, argv, *values).status; });
            EXPECT_EQ(status, 1) << path;
            EXPECT_EQ(err, c.err) << path;
            EXPECT_EQ(writes_of(usb_log()).size(), c.writes) << path;
        }
    }
}

// The record of such a run names the image, but neither its size nor its
// digest: the bytes after the failure were never read.
TEST(ReadErrorOnScriptedUsb, LeavesARecordWithoutSizeOrDigest)
{
    const std::string report = testing::TempDir() + "read_error_report.jsonl";
    std::remove(report.c_str());
    std::string path = "failing:" + std::to_string(11 + 2048 * 2 + 16);
    char program[] = "flasher";
    char option[] = "--report";
    char* argv[] = {program, option, const_cast<char*>(report.c_str()), path.data(), nullptr};
    reset_usb();
    int status = -1;
    capture_stderr([&] { status = app::run_program(4, argv, flasher::libusb_build_values).status; });
    EXPECT_EQ(status, 1);
    std::ifstream file(report);
    std::string line;
    ASSERT_TRUE(std::getline(file, line));
    const nlohmann::json record = nlohmann::json::parse(line);
    EXPECT_EQ(record["image"], path);
    EXPECT_TRUE(record["image_bytes"].is_null()) << line;
    EXPECT_TRUE(record["image_sha256"].is_null()) << line;
    EXPECT_EQ(record["result"], "failed");
    EXPECT_EQ(record["message"], "cannot read firmware " + path);
    EXPECT_EQ(record["pages"], 2);
    EXPECT_FALSE(std::getline(file, line));
    std::remove(report.c_str());
}

}  // namespace
