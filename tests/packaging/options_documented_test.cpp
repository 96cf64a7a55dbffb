// Every option of the program's one table is where a user searches for it: an
// entry of its own under OPTIONS in each man page, a row of the README's
// option table, and in the bash completion, which offers it and, for an option
// that takes a value, steps over the value. The synopsis of each man page and
// the README's command lines name with each form exactly the options that the
// parser takes with it.
#include "flasher/command_line.h"
#include "flasher/help.h"
#include "tests/support/lines.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Whether a text names `wanted` whole (\-\-port, not the start of \-\-portable).
bool names_spelled(const std::string& entry, const std::string& wanted)
{
    for (std::size_t at = entry.find(wanted); at != std::string::npos; at = entry.find(wanted, at + 1)) {
        const std::size_t end = at + wanted.size();
        const bool starts = at == 0 || !is_name_char(entry[at - 1]);
        if (starts && (end == entry.size() || !is_name_char(entry[end])))
            return true;
    }
    return false;
}

// Whether a man page's text names `name` whole, as troff spells it.
bool names(const std::string& entry, std::string_view name)
{
    return names_spelled(entry, troff_name(name));
}

class OptionInManPage : public testing::TestWithParam<const char*> { };

TEST_P(OptionInManPage, HasAnEntryUnderOptions)
{
    const std::vector<std::string> entries = option_entries(std::filesystem::path(MAN_DIR) / GetParam());
    ASSERT_FALSE(entries.empty()) << GetParam();
    for (const flasher::OptionRow& row : flasher::options) {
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

// The options that make a form of the command line of their own; the others
// go with a form.
bool makes_a_form(flasher::Option option)
{
    return option == flasher::Option::each || option == flasher::Option::watch || option == flasher::Option::list ||
           option == flasher::Option::help || option == flasher::Option::version;
}

// The options the parser takes with a form (given by the options that make
// it, none for a single run) before an image: those that leave it a run. The
// listing, help and version take none.
std::set<flasher::Option> taken_with(const std::set<flasher::Option>& form)
{
    std::set<flasher::Option> taken;
    for (const flasher::Option maker : form) {
        if (maker != flasher::Option::each && maker != flasher::Option::watch)
            return taken;
    }
    for (const flasher::OptionRow& row : flasher::options) {
        if (makes_a_form(row.option))
            continue;
        std::vector<std::string> words{"flasher"};
        for (const flasher::OptionRow& maker : flasher::options) {
            if (form.contains(maker.option))
                words.emplace_back(maker.name);
        }
        words.emplace_back(row.name);
        if (!row.value.empty())
            words.emplace_back("1");
        words.emplace_back("image.bin");
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        if (flasher::parse_command_line(static_cast<int>(argv.size()), argv.data()).action == flasher::Action::run)
            taken.insert(row.option);
    }
    return taken;
}

// Each form names the options that make it, and with them exactly those the
// parser takes; together the forms name every option, unless they are only
// some of the forms (`some`).
void expect_forms_match_the_parser(const std::vector<std::string>& forms, bool troff, const std::string& where,
                                   bool some = false)
{
    ASSERT_FALSE(forms.empty()) << where << ": no command lines";
    std::set<flasher::Option> named_anywhere;
    for (const std::string& form : forms) {
        std::set<flasher::Option> makers;
        std::set<flasher::Option> others;
        for (const flasher::OptionRow& row : flasher::options) {
            bool named = false;
            for (const std::string_view name : {row.short_name, row.name}) {
                if (!name.empty())
                    named = named || (troff ? names(form, name) : names_spelled(form, std::string(name)));
            }
            if (!named)
                continue;
            named_anywhere.insert(row.option);
            (makes_a_form(row.option) ? makers : others).insert(row.option);
        }
        const std::set<flasher::Option> taken = taken_with(makers);
        for (const flasher::OptionRow& row : flasher::options) {
            if (makes_a_form(row.option))
                continue;
            if (taken.contains(row.option) && !others.contains(row.option))
                ADD_FAILURE() << where << ": this form does not name " << row.name << ", which it takes:\n" << form;
            if (!taken.contains(row.option) && others.contains(row.option))
                ADD_FAILURE() << where << ": this form names " << row.name << ", which it does not take:\n" << form;
        }
    }
    for (const flasher::OptionRow& row : flasher::options)
        EXPECT_TRUE(some || named_anywhere.contains(row.option)) << where << ": no form names " << row.name;
}

// The SYNOPSIS section's forms, each the lines up to the next .br.
std::vector<std::string> synopsis_forms(const std::filesystem::path& page)
{
    std::vector<std::string> forms;
    bool in_synopsis = false;
    std::string form;
    for (const std::string& line : lines_in(page)) {
        if (line.starts_with(".SH ")) {
            if (in_synopsis && !form.empty())
                forms.push_back(form);
            in_synopsis = line == ".SH SYNOPSIS";
            form.clear();
        } else if (in_synopsis && line == ".br") {
            forms.push_back(form);
            form.clear();
        } else if (in_synopsis) {
            form += line + "\n";
        }
    }
    return forms;
}

TEST_P(OptionInManPage, EachSynopsisLineNamesTheOptionsItTakes)
{
    const std::filesystem::path page = std::filesystem::path(MAN_DIR) / GetParam();
    expect_forms_match_the_parser(synopsis_forms(page), true, GetParam());
}

// The README's command lines: the lines of the code block under its
// "## Command line" that start with the program's name.
std::vector<std::string> readme_forms()
{
    std::vector<std::string> forms;
    bool in_section = false;
    bool in_block = false;
    for (const std::string& line : lines_in(README_FILE)) {
        if (line.starts_with("## "))
            in_section = line == "## Command line";
        else if (in_section && line.starts_with("```"))
            in_block = !in_block;
        else if (in_block && line.starts_with("flasher-libusb"))
            forms.push_back(line);
    }
    return forms;
}

TEST(OptionInReadme, EachCommandLineNamesTheOptionsItTakes)
{
    expect_forms_match_the_parser(readme_forms(), false, README_FILE);
}

// The stations' forms that --help shows under the usage lines.
TEST(OptionInHelp, EachStationFormNamesTheOptionsItTakes)
{
    std::vector<std::string> forms;
    for (const std::string_view form : flasher::station_forms)
        forms.push_back("flasher-libusb " + std::string(form));
    expect_forms_match_the_parser(forms, false, "--help", true);
}

// The first cell of each row of the README's option table, as `-h`, `--help`.
TEST(OptionInReadme, HasARowOfTheOptionTable)
{
    std::vector<std::string> first_cells;
    for (const std::string& line : lines_in(README_FILE)) {
        if (line.starts_with("| `"))
            first_cells.push_back(line.substr(0, line.find(" |", 1)));
    }
    ASSERT_FALSE(first_cells.empty()) << README_FILE << " has no option table";
    for (const flasher::OptionRow& row : flasher::options) {
        for (const std::string_view name : {row.short_name, row.name}) {
            if (name.empty())
                continue;
            std::string shown = "`";
            shown += name;
            if (!row.value.empty()) {
                shown += ' ';
                shown += row.value;
            }
            shown += '`';
            EXPECT_TRUE(std::any_of(first_cells.begin(), first_cells.end(),
                                    [&](const std::string& cell) { return cell.find(shown) != std::string::npos; }))
                << shown << " has no row in the README's option table";
        }
    }
}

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
    for (const flasher::OptionRow& row : flasher::options) {
        EXPECT_TRUE(offered.contains(std::string(row.name))) << row.name << " is never offered";
        if (!row.value.empty()) {
            EXPECT_TRUE(has_arm(lines, row.name)) << row.name << " takes a value the completion does not step over";
        }
    }
}

}  // namespace
