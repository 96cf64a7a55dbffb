// The report's file on its own: each RecordFile closes what it opened, when it
// goes or opens another, so that a process that keeps one report after another
// (the tests do, one a run) never runs out of descriptors.
#include "platform/record_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Far more opens than the descriptors the process is left with.
constexpr int opens = 200;
constexpr rlim_t descriptors = 64;

class RecordFileOpens : public testing::Test {
protected:
    // A file of this test's and this process's own: the tests run side by side.
    const std::string path = testing::TempDir() + "record_file_" +
                             testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                             std::to_string(getpid()) + ".jsonl";
    rlimit saved{};

    void SetUp() override
    {
        std::remove(path.c_str());
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit few = saved;
        few.rlim_cur = std::min(descriptors, saved.rlim_max);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    }

    void TearDown() override
    {
        setrlimit(RLIMIT_NOFILE, &saved);
        std::remove(path.c_str());
    }

    int lines() const
    {
        std::ifstream file(path);
        int count = 0;
        for (std::string line; std::getline(file, line); ++count)
            EXPECT_EQ(line, "{}");
        return count;
    }
};

TEST_F(RecordFileOpens, EachObjectClosesItsFileWhenItGoes)
{
    int appended = 0;
    for (int i = 0; i < opens; ++i) {
        platform::RecordFile file;
        appended += file.open(path.c_str()) && file.append("{}\n") ? 1 : 0;
    }
    EXPECT_EQ(appended, opens);
    EXPECT_EQ(lines(), opens);
}

TEST_F(RecordFileOpens, OneObjectOpenedAgainClosesTheFileBefore)
{
    platform::RecordFile file;
    int appended = 0;
    for (int i = 0; i < opens; ++i)
        appended += file.open(path.c_str()) && file.append("{}\n") ? 1 : 0;
    EXPECT_EQ(appended, opens);
    EXPECT_EQ(lines(), opens);
}

// A file that could not be opened takes no line.
TEST(RecordFile, NotOpenedAppendsNothing)
{
    platform::RecordFile file;
    EXPECT_FALSE(file.open((testing::TempDir() + "no such folder/records.jsonl").c_str()));
    EXPECT_FALSE(file.is_open());
    EXPECT_FALSE(file.append("{}\n"));
}

}  // namespace
