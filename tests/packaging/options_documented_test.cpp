// Every option of the program's one table is where a user looks for it: an
// entry of its own under OPTIONS in each man page, and in the bash completion,
// which offers it and, for an option that takes a value, steps over the value.
#include "flasher/command_line.h"
#include "tests/support/lines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The name as troff spells it: each '-' as a minus.
std::string troff_name(std::string_view name)
{
    std::string out;
    for (const char c : name)
        out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\\' || c == '-';
}

// The line after each .TP of the page's OPTIONS section: the names its entries describe.
std::vector<std::string> option_entries(const std::filesystem::path& page)
{
    std::vector<std::string> entries;
    bool in_options = false;
    const std::vector<std::string> lines = lines_in(page);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with(".SH "))
            in_options = lines[i] == ".SH OPTIONS";
        else if (in_options && lines[i] == ".TP" && i + 1 < lines.size())
            entries.push_back(lines[i + 1]);
    }
    return entries;
}

// Whether an entry names `name` whole (\-\-port, not the start of \-\-portable).
bool names(const std::string& entry, std::string_view name)
{
    const std::string wanted = troff_name(name);
    for (std::size_t at = entry.find(wanted); at != std::string::npos; at = entry.find(wanted, at + 1)) {
        const std::size_t end = at + wanted.size();
        const bool starts = at == 0 || !is_name_char(entry[at - 1]);
        if (starts && (end == entry.size() || !is_name_char(entry[end])))
            return true;
    }
    return false;
}

class OptionInManPage : public testing::TestWithParam<const char*> { };

TEST_P(OptionInManPage, HasAnEntryUnderOptions)
{
    const std::vector<std::string> entries = option_entries(std::filesystem::path(MAN_DIR) / GetParam());
    ASSERT_FALSE(entries.empty()) << GetParam();
    for (const OptionRow& row : options) {
        for (const std::string_view name : {row.short_name, row.name}) {
            if (name.empty())
                continue;
            bool found = false;
            for (const std::string& entry : entries)
                found = found || names(entry, name);
            EXPECT_TRUE(found) << name << " has no entry under OPTIONS";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, OptionInManPage, testing::Values("flasher-libusb.1", "flasher-winusb.1"),
                         [](const testing::TestParamInfo<const char*>& page) {
                             return std::string(page.param).substr(std::string_view("flasher-").size(), 6);
                         });

// The words the completion adds to what it offers, in every offered+=(...).
std::set<std::string> offered_words(const std::vector<std::string>& lines)
{
    std::set<std::string> words;
    constexpr std::string_view start = "offered+=(";
    for (const std::string& line : lines) {
        for (std::size_t at = line.find(start); at != std::string::npos; at = line.find(start, at + 1)) {
            const std::size_t end = line.find(')', at);
            std::istringstream list(line.substr(at + start.size(), end - at - start.size()));
            for (std::string word; list >> word;)
                words.insert(word);
        }
    }
    return words;
}

// Whether the completion's walk over the words before has an arm for this option.
bool has_arm(const std::vector<std::string>& lines, std::string_view name)
{
    for (const std::string& line : lines) {
        const std::size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos && line.compare(first, name.size() + 1, std::string(name) + ")") == 0)
            return true;
    }
    return false;
}

TEST(OptionInBashCompletion, IsOfferedAndItsValueSteppedOver)
{
    const std::vector<std::string> lines = lines_in(COMPLETION_FILE);
    ASSERT_FALSE(lines.empty()) << COMPLETION_FILE;
    const std::set<std::string> offered = offered_words(lines);
    for (const OptionRow& row : options) {
        EXPECT_TRUE(offered.contains(std::string(row.name))) << row.name << " is never offered";
        if (!row.value.empty()) {
            EXPECT_TRUE(has_arm(lines, row.name)) << row.name << " takes a value the completion does not step over";
        }
    }
}

}  // namespace
