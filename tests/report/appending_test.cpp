// Many processes appending to one report at once: every line lands whole, none
// is lost, none is mixed with another.
#include "tests/support/fresh_dir.h"
#include "tests/support/lines.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class Appending : public InFreshDir { };

TEST_F(Appending, EightProcessesOfFiftyRecordsGiveFourHundredWholeLines)
{
    constexpr int processes = 8;
    constexpr int records = 50;
    const std::string file = (dir / "report.jsonl").string();
    std::vector<pid_t> started;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = fork();
        if (child == 0) {
            const std::string name = "p" + std::to_string(p);
            execl(APPEND_RECORDS, APPEND_RECORDS, file.c_str(), name.c_str(), std::to_string(records).c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(child, 0);
        started.push_back(child);
    }
    for (const pid_t child : started) {
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const std::string text = text_in(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(processes * records));
    // Every process's records, each once and in its own order.
    std::map<std::string, int> next;
    for (const std::string& line : lines) {
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(record.is_discarded()) << line.substr(0, 200);
        const std::string image = record.value("image", "");
        const std::size_t first = image.find('-');
        const std::size_t second = image.find('-', first + 1);
        ASSERT_NE(second, std::string::npos) << image.substr(0, 40);
        EXPECT_EQ(image.substr(second + 1), std::string(6000, 'x'));
        const std::string name = image.substr(0, first);
        EXPECT_EQ(image.substr(first + 1, second - first - 1), std::to_string(next[name]++)) << name;
    }
    EXPECT_EQ(next.size(), static_cast<std::size_t>(processes));
    for (const auto& [name, count] : next)
        EXPECT_EQ(count, records) << name;
}

// A record that only part of reaches the file (here the file may grow no
// further than 200 bytes) is a failed write: the rest would go in a second
// write, which could land behind another process's line.
TEST_F(Appending, ARecordWrittenShortIsAFailedWrite)
{
    const std::string file = (dir / "report.jsonl").string();
    const pid_t child = fork();
    if (child == 0) {
        const rlimit most{200, 200};
        setrlimit(RLIMIT_FSIZE, &most);
        std::signal(SIGXFSZ, SIG_IGN);
        execl(APPEND_RECORDS, APPEND_RECORDS, file.c_str(), "short", "1", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(std::filesystem::file_size(file), 200u);
}

}  // namespace
