/*
 * Feeds lists of words to flasher::parse_command_line and compares the result field by field with
 * hand-written tables. One table of plain forms serves two tests: first bare, then with option
 * words put in front, where the form must keep its meaning and the options must show up beside it.
 * For a line that is to run, expect_words checks what comes from the form and expect_options what
 * comes from the options. The third test has its own table for lines that end in some other
 * action, and checks that action and the option named. Strings and actions are compared as
 * printable text, so a mismatch reads plainly.
 */
#include "flasher/command_line.h"
#include "tests/support/argv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One form and its expected reading. A row with erase_only false must have an image, because
// expect_words then compares the word at word_index with it.
struct Case {
    std::vector<std::string> args;  // after the program's name
    bool erase_only;
    bool erase_all;
    const char* image;   // nullptr: none
    const char* serial;  // nullptr: none
};

// Turns a possibly null string into text that is safe to compare and print. The quotes keep three
// cases apart: nullptr gives none, an empty word gives '' and the word none gives 'none'.
// Comparing the pointers themselves would test addresses, not contents.
std::string show(const char* text)
{
    return text ? std::string(1, '\'').append(text).append(1, '\'') : std::string("none");
}

// Gives each action a fixed text, so that a failed check prints words where the bare enum would
// print a number. The switch has no default, which lets a compiler that warns about unhandled
// enumerators point at an action added later without a name.
const char* action_name(flasher::Action action)
{
    switch (action) {
    case flasher::Action::usage:
        return "usage";
    case flasher::Action::station_alone:
        return "station alone";
    case flasher::Action::unknown_option:
        return "unknown option";
    case flasher::Action::missing_value:
        return "missing value";
    case flasher::Action::bad_combination:
        return "bad combination";
    case flasher::Action::each_and_watch:
        return "each and watch";
    case flasher::Action::count_alone:
        return "count alone";
    case flasher::Action::bad_count:
        return "bad count";
    case flasher::Action::metrics_alone:
        return "metrics alone";
    case flasher::Action::service_alone:
        return "service alone";
    case flasher::Action::help:
        return "help";
    case flasher::Action::version:
        return "version";
    case flasher::Action::list:
        return "list";
    case flasher::Action::run:
        return "run";
    }
    // Reached only by a value that none of the cases above names.
    return "?";
}

// The options a line sets, as a test expects them.
struct Options {
    // The defaults describe a line with no options, so a table row names only what differs. The
    // rows use designated initializers, which must follow the order of declaration: moving a field
    // here means reordering the rows too.
    const char* port = nullptr;
    bool strict = false;
    bool each = false;
    bool watch = false;
    // Zero can stand for no --count because a given 0 is expected to be refused as a bad count.
    int count = 0;
    const char* metrics = nullptr;
    bool service = false;
};

// The words after the options, read as they always were.
void expect_words(const flasher::CommandLine& line, Argv& argv, const Case& c, const std::string& where)
{
    // The expectations here do not stop at the first mismatch, so one wrong line reports each
    // field that differs, with its arguments in where.
    EXPECT_STREQ(action_name(line.action), "run") << where;
    EXPECT_EQ(line.erase_only, c.erase_only) << where;
    EXPECT_EQ(line.erase_all, c.erase_all) << where;
    EXPECT_EQ(show(line.image_path), show(c.image)) << where;
    // Through show, an empty serial stays distinct from none: fw.bin followed by an empty word
    // expects '', while fw.bin alone expects none.
    EXPECT_EQ(show(line.serial), show(c.serial)) << where;
    // The words from IMAGE or erase on are what --each hands to each unit's run.
    ASSERT_LT(line.word_index, argv.argc()) << where;
    // For --port 1-2 fw.bin all, with the program's name at 0, the index must be 3, where fw.bin
    // stands. The assertion above leaves this helper before an index past the end is read, but it
    // does not end the test: the caller still goes on to its next check.
    EXPECT_EQ(std::string(argv.argv()[line.word_index]), c.erase_only ? "erase" : c.image) << where;
}

// Compares the unset options as well as the set ones, so an option that switches on another, or a
// word after IMAGE that is taken for an option, fails here.
void expect_options(const flasher::CommandLine& line, const Options& want, const std::string& where)
{
    EXPECT_EQ(show(line.port), show(want.port)) << where;
    EXPECT_EQ(line.strict, want.strict) << where;
    EXPECT_EQ(line.each, want.each) << where;
    EXPECT_EQ(line.watch, want.watch) << where;
    EXPECT_EQ(line.count, want.count) << where;
    EXPECT_EQ(show(line.metrics), show(want.metrics)) << where;
    EXPECT_EQ(line.service, want.service) << where;
}

// Every form the program has always taken, with what it means.
const Case every_form[] = {
    {{"fw.bin"}, false, false, "fw.bin", nullptr},
    {{"fw.bin", "all"}, false, true, "fw.bin", nullptr},
    {{"fw.bin", "B2"}, false, false, "fw.bin", "B2"},
    {{"fw.bin", "all", "B2"}, false, true, "fw.bin", "B2"},
    {{"fw.bin", "all", "B2", "extra", "more"}, false, true, "fw.bin", "B2"},
    {{"fw.bin", "B2", "all"}, false, false, "fw.bin", "B2"},
    {{"fw.bin", ""}, false, false, "fw.bin", ""},
    {{"fw.bin", "all", ""}, false, true, "fw.bin", ""},
    {{"fw.bin", "ALL"}, false, false, "fw.bin", "ALL"},
    {{"fw.bin", "all "}, false, false, "fw.bin", "all "},
    {{"erase"}, true, false, nullptr, nullptr},
    {{"erase", "all"}, true, true, nullptr, nullptr},
    {{"erase", "B2"}, true, false, nullptr, "B2"},
    {{"erase", "all", "B2"}, true, true, nullptr, "B2"},
    {{"Erase"}, false, false, "Erase", nullptr},
    {{"./erase"}, false, false, "./erase", nullptr},
    {{"erase "}, false, false, "erase ", nullptr},
    // Words that look like options are options only before IMAGE or erase.
    {{"-"}, false, false, "-", nullptr},
    {{"-", "all"}, false, true, "-", nullptr},
    {{"./-name"}, false, false, "./-name", nullptr},
    {{"fw.bin", "--list"}, false, false, "fw.bin", "--list"},
    {{"fw.bin", "-h"}, false, false, "fw.bin", "-h"},
    {{"fw.bin", "all", "--strict"}, false, true, "fw.bin", "--strict"},
    {{"erase", "--port", "1-2"}, true, false, nullptr, "--port"},
    {{"erase", "all", "--each"}, true, true, nullptr, "--each"},
};

// Runs the forms with nothing in front, the baseline for the test that puts options before them.
TEST(CommandLine, ReadsEveryForm)
{
    for (const Case& c : every_form) {
        // The same argv goes to the parser and to expect_words, since word_index only has meaning
        // as a place in it.
        Argv argv = program_argv(c.args);
        const flasher::CommandLine line = flasher::parse_command_line(argv.argc(), argv.argv());
        const std::string where = "arguments: " + testing::PrintToString(c.args);
        expect_words(line, argv, c, where);
        // The empty braces are an Options with its defaults. This matters for rows such as erase
        // --port 1-2, where --port must come out as the serial and the port must stay none.
        expect_options(line, {}, where);
    }
}

// Each option in front of every form leaves the form meaning what it did.
TEST(CommandLine, ReadsEveryFormBehindTheOptions)
{
    // Each row pairs the words put in front with the options they must leave set. Rows that repeat
    // an option expect the last value to win: --count 007 and then --count 1000000000 gives
    // 1000000000, and --metrics a.prom followed by an empty value gives the empty one.
    const struct {
        std::vector<std::string> words;
        Options options;
    } prefixes[] = {
        {{"--port", "1-2"}, {.port = "1-2"}},
        {{"--port", ""}, {.port = ""}},
        {{"--port", "--strict"}, {.port = "--strict"}},  // a value, whatever it looks like
        {{"--strict"}, {.strict = true}},
        {{"--each"}, {.each = true}},
        {{"--strict", "--port", "1-3.2"}, {.port = "1-3.2", .strict = true}},
        {{"--port", "1-3.2", "--strict"}, {.port = "1-3.2", .strict = true}},
        {{"--strict", "--each"}, {.strict = true, .each = true}},
        {{"--each", "--strict"}, {.strict = true, .each = true}},
        {{"--watch"}, {.watch = true}},
        {{"--watch", "--count", "3"}, {.watch = true, .count = 3}},
        {{"--count", "1", "--strict", "--watch"}, {.strict = true, .watch = true, .count = 1}},
        {{"--watch", "--count", "007", "--count", "1000000000"}, {.watch = true, .count = 1000000000}},
        {{"--each", "--metrics", "m.prom"}, {.each = true, .metrics = "m.prom"}},
        {{"--metrics", "m.prom", "--watch", "--count", "2"}, {.watch = true, .count = 2, .metrics = "m.prom"}},
        {{"--watch", "--metrics", "--each"}, {.watch = true, .metrics = "--each"}},  // a value, whatever it looks like
        {{"--each", "--metrics", "a.prom", "--metrics", ""}, {.each = true, .metrics = ""}},
        {{"--service", "--watch"}, {.watch = true, .service = true}},
        {{"--watch", "--strict", "--service", "--count", "2"},
         {.strict = true, .watch = true, .count = 2, .service = true}},
    };
    for (const auto& prefix : prefixes) {
        for (const Case& form : every_form) {
            // A copy, because the table is const and the next prefix must start from the bare form
            // again.
            Case c = form;
            // The prefix goes before the form's first word, since options count only there:
            // --strict before erase all gives --strict erase all.
            c.args.insert(c.args.begin(), prefix.words.begin(), prefix.words.end());
            Argv argv = program_argv(c.args);
            const flasher::CommandLine line = flasher::parse_command_line(argv.argc(), argv.argv());
            const std::string where = "arguments: " + testing::PrintToString(c.args);
            // The test is on the pointer, not the text, so an empty serial counts as given: --each
            // fw.bin with an empty word after it is a bad combination too.
            if ((prefix.options.each || prefix.options.watch) && form.serial) {
                // Every unit is the point of --each and --watch: a serial would pick one.
                EXPECT_STREQ(action_name(line.action), "bad combination") << where;
                // No prefix sets both each and watch, so one choice is enough. The inner quotes
                // are those that show adds.
                EXPECT_EQ(show(line.option), prefix.options.each ? "'--each'" : "'--watch'") << where;
                // The form's own expectations do not apply to a refused line, as expect_words
                // demands the action run.
                continue;
            }
            expect_words(line, argv, c, where);
            expect_options(line, prefix.options, where);
        }
    }
}

// Lines that do not flash: what they do, and the option they name.
TEST(CommandLine, ReadsTheLinesThatDoNotFlash)
{
    // Many rows fix which outcome wins when several could apply. Reading goes left to right:
    // --list --bogus lists, but --bogus --list is an unknown option. A bad value comes before a
    // misplaced option, so --count x fw.bin is a bad count, not a count alone. --each with --watch
    // is reported even when IMAGE is absent.
    const struct {
        std::vector<std::string> args;
        flasher::Action action;
        const char* option;  // nullptr: none named
    } cases[] = {
        {{}, flasher::Action::usage, nullptr},
        {{"--port", "1-2"}, flasher::Action::usage, nullptr},
        {{"--strict"}, flasher::Action::usage, nullptr},
        {{"--each"}, flasher::Action::station_alone, "--each"},
        {{"--strict", "--each"}, flasher::Action::station_alone, "--each"},
        {{"--each", "--report", "r.jsonl"}, flasher::Action::station_alone, "--each"},
        {{"-h"}, flasher::Action::help, nullptr},
        {{"--help"}, flasher::Action::help, nullptr},
        {{"--help", "fw.bin"}, flasher::Action::help, nullptr},
        {{"--strict", "-h", "--bogus"}, flasher::Action::help, nullptr},
        {{"-V"}, flasher::Action::version, nullptr},
        {{"--version", "erase"}, flasher::Action::version, nullptr},
        {{"--list"}, flasher::Action::list, nullptr},
        {{"--port", "1-2", "--list"}, flasher::Action::list, nullptr},
        {{"--list", "--bogus"}, flasher::Action::list, nullptr},
        {{"--bogus"}, flasher::Action::unknown_option, "--bogus"},
        {{"-x", "fw.bin"}, flasher::Action::unknown_option, "-x"},
        {{"--"}, flasher::Action::unknown_option, "--"},
        {{"-H"}, flasher::Action::unknown_option, "-H"},
        {{"--HELP"}, flasher::Action::unknown_option, "--HELP"},
        {{"-hV"}, flasher::Action::unknown_option, "-hV"},
        {{"--port=1-2", "fw.bin"}, flasher::Action::unknown_option, "--port=1-2"},
        {{"--bogus", "--list"}, flasher::Action::unknown_option, "--bogus"},
        {{"--strict", "--bogus", "fw.bin"}, flasher::Action::unknown_option, "--bogus"},
        {{"--port"}, flasher::Action::missing_value, "--port"},
        {{"--strict", "--port"}, flasher::Action::missing_value, "--port"},
        {{"--each", "--port", "1-2", "fw.bin"}, flasher::Action::bad_combination, nullptr},
        {{"--port", "1-2", "--each", "erase"}, flasher::Action::bad_combination, nullptr},
        {{"--each", "fw.bin", "B2"}, flasher::Action::bad_combination, "--each"},
        {{"--each", "fw.bin", "all", ""}, flasher::Action::bad_combination, "--each"},
        {{"--strict", "--each", "erase", "all", "B2"}, flasher::Action::bad_combination, "--each"},
        {{"--watch"}, flasher::Action::station_alone, "--watch"},
        {{"--watch", "--count", "3"}, flasher::Action::station_alone, "--watch"},
        {{"--count", "3", "--watch"}, flasher::Action::station_alone, "--watch"},
        {{"--each", "--watch"}, flasher::Action::each_and_watch, nullptr},
        {{"--each", "--bogus"}, flasher::Action::unknown_option, "--bogus"},
        {{"--watch", "--port", "1-2", "fw.bin"}, flasher::Action::bad_combination, "--watch"},
        {{"--port", "1-2", "--watch", "erase"}, flasher::Action::bad_combination, "--watch"},
        {{"--watch", "fw.bin", "B2"}, flasher::Action::bad_combination, "--watch"},
        {{"--watch", "--count", "2", "erase", "all", ""}, flasher::Action::bad_combination, "--watch"},
        {{"--each", "--watch", "fw.bin"}, flasher::Action::each_and_watch, nullptr},
        {{"--watch", "--strict", "--each", "erase"}, flasher::Action::each_and_watch, nullptr},
        {{"--count", "2", "fw.bin"}, flasher::Action::count_alone, "--count"},
        {{"--each", "--count", "1", "fw.bin"}, flasher::Action::count_alone, "--count"},
        {{"--count", "3"}, flasher::Action::count_alone, "--count"},
        {{"--watch", "--count"}, flasher::Action::missing_value, "--count"},
        {{"--watch", "--count", "0", "fw.bin"}, flasher::Action::bad_count, "--count"},
        {{"--watch", "--count", "-1", "fw.bin"}, flasher::Action::bad_count, "--count"},
        {{"--watch", "--count", "", "fw.bin"}, flasher::Action::bad_count, "--count"},
        {{"--watch", "--count", "2.5", "fw.bin"}, flasher::Action::bad_count, "--count"},
        {{"--watch", "--count", "+2", "fw.bin"}, flasher::Action::bad_count, "--count"},
        {{"--watch", "--count", " 2", "fw.bin"}, flasher::Action::bad_count, "--count"},
        {{"--watch", "--count", "99999999999", "fw.bin"}, flasher::Action::bad_count, "--count"},
        {{"--count", "x", "fw.bin"}, flasher::Action::bad_count, "--count"},
        {{"--metrics", "m.prom", "fw.bin"}, flasher::Action::metrics_alone, "--metrics"},
        {{"--strict", "--metrics", "m.prom", "erase", "all"}, flasher::Action::metrics_alone, "--metrics"},
        {{"--metrics", "m.prom"}, flasher::Action::metrics_alone, "--metrics"},
        {{"--each", "--metrics"}, flasher::Action::missing_value, "--metrics"},
        {{"--metrics", "m.prom", "--list"}, flasher::Action::list, nullptr},
        {{"--metrics", "m.prom", "--each", "--watch", "fw.bin"}, flasher::Action::each_and_watch, nullptr},
        {{"--metrics", "m.prom", "--watch", "fw.bin", "B2"}, flasher::Action::bad_combination, "--watch"},
        {{"--metrics", "m.prom", "--count", "1", "fw.bin"}, flasher::Action::count_alone, "--count"},
        {{"--service", "fw.bin"}, flasher::Action::service_alone, "--service"},
        {{"--service", "--each", "fw.bin"}, flasher::Action::service_alone, "--service"},
        {{"--service"}, flasher::Action::service_alone, "--service"},
        {{"--service", "--watch", "--port", "1-2", "fw.bin"}, flasher::Action::bad_combination, "--watch"},
        {{"--service", "--watch", "fw.bin", "B2"}, flasher::Action::bad_combination, "--watch"},
        {{"--service", "--watch"}, flasher::Action::station_alone, "--watch"},
    };
    for (const auto& c : cases) {
        // The row with no words leaves just the program's name, which must give usage.
        Argv argv = program_argv(c.args);
        const flasher::CommandLine line = flasher::parse_command_line(argv.argc(), argv.argv());
        const std::string where = "arguments: " + testing::PrintToString(c.args);
        EXPECT_STREQ(action_name(line.action), action_name(c.action)) << where;
        // A row with nullptr makes no claim about line.option: the field is left unchecked, not
        // expected to be null.
        if (c.option) {
            EXPECT_EQ(show(line.option), show(c.option)) << where;
        }
    }
}

}  // namespace
