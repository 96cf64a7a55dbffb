// The station's relay on its own: a child's output, however the pipe cuts it,
// comes out as whole lines, each with the unit in front; and the command line
// a Windows child is given splits back into exactly its arguments.
#include "station/relay.h"
#include "station/windows_command_line.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What the station writes for one child whose output arrives in these pieces.
struct Relayed {
    // All that reached standard error while the pieces were relayed and the child was ended,
    // prefixes included.
    std::string err;
    // Read from the child after its end, so a last line that came without a newline counts too; it
    // carries no prefix.
    std::string last_line;
};

// Feeds the pieces in order, one relay_output call each, to a child and an output made afresh, so
// no partial line carries over from one call to the next. With no pieces, only end_output runs.
Relayed relay(const std::vector<std::string>& pieces, const std::string& prefix = "[1-3.2 A1] ")
{
    station::Child child;
    child.prefix = prefix;
    Relayed relayed;
    const std::unique_ptr<station::StationOutput> output = station::plain_lines();
    relayed.err = capture_stderr([&] {
        for (const std::string& piece : pieces)
            station::relay_output(*output, child, piece);
        // Inside the capture because ending the child can itself write: text still waiting for its
        // newline comes out here.
        station::end_output(*output, child);
    });
    relayed.last_line = child.last_line;
    return relayed;
}

// The two spaces after "page: 0" must survive the relay: only the line's ending may be touched.
const std::string run_output = "continuing with flashing\nerased\npage: 0  \nerror during flashing\n";
const std::string run_relayed = "[1-3.2 A1] continuing with flashing\n[1-3.2 A1] erased\n[1-3.2 A1] page: 0  \n"
                                "[1-3.2 A1] error during flashing\n";

TEST(Relay, EveryCutOfTheOutputGivesTheSameWholeLines)
{
    // Both ends count: at 0 the first piece is empty, at size() the second is, and substr still
    // accepts that position. A cut at 24 leaves the first newline to open the second piece, one at
    // 25 falls just after it; neither may add an empty line.
    for (std::size_t cut = 0; cut <= run_output.size(); ++cut) {
        const Relayed relayed = relay({run_output.substr(0, cut), run_output.substr(cut)});
        EXPECT_EQ(relayed.err, run_relayed) << "cut at " << cut;
        EXPECT_EQ(relayed.last_line, "error during flashing") << "cut at " << cut;
    }
    // The extreme case: 1-byte pieces, so each newline arrives alone, after the text it ends.
    std::vector<std::string> bytes;
    for (const char c : run_output)
        bytes.emplace_back(1, c);
    EXPECT_EQ(relay(bytes).err, run_relayed);
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// hold no spaces or punctuation.
struct RelayCase {
    const char* name;
    std::vector<std::string> pieces;
    std::string err;
    std::string last_line;
};

// GoogleTest finds this by argument type and prints the name in place of the struct's raw bytes.
void PrintTo(const RelayCase& c, std::ostream* out)
{
    *out << c.name;
}

class RelaysLines : public testing::TestWithParam<RelayCase> { };

TEST_P(RelaysLines, AsTheStationWritesThem)
{
    const RelayCase& c = GetParam();
    const Relayed relayed = relay(c.pieces);
    EXPECT_EQ(relayed.err, c.err);
    EXPECT_EQ(relayed.last_line, c.last_line);
}

// Parentheses matter: braces would pick the list of characters, not 5000 copies of one. The length
// passes the 4096 limit once, leaving 904 for a second line.
const std::string long_text(5000, 'x');

// The return and its newline come in separate pieces in one case, so a return at a piece's end
// cannot be judged until the next byte. A line of exactly 4096 bytes gives one line, with no empty
// one after it.
INSTANTIATE_TEST_SUITE_P(Cases, RelaysLines,
                         testing::Values(RelayCase{"NoOutput", {}, "", ""},
                                         RelayCase{"LastLineWithoutNewlineGetsOne",
                                                   {"erased\nerase er", "ror"},
                                                   "[1-3.2 A1] erased\n[1-3.2 A1] erase error\n",
                                                   "erase error"},
                                         RelayCase{"EmptyLinesAreLines",
                                                   {"\n\nerased\n"},
                                                   "[1-3.2 A1] \n[1-3.2 A1] \n[1-3.2 A1] erased\n",
                                                   "erased"},
                                         // A Windows child ends its lines with a return and a newline.
                                         RelayCase{"ReturnBeforeNewlineIsDropped",
                                                   {"erased\r", "\nerase error\r\n"},
                                                   "[1-3.2 A1] erased\n[1-3.2 A1] erase error\n",
                                                   "erase error"},
                                         RelayCase{"ReturnInsideALineStays", {"a\rb\n"}, "[1-3.2 A1] a\rb\n", "a\rb"},
                                         // A child that never ends a line is still relayed, 4096 bytes at a time.
                                         RelayCase{"EndlessLineComesInPieces",
                                                   {long_text.substr(0, 3000), long_text.substr(3000) + "\nerased\n"},
                                                   "[1-3.2 A1] " + long_text.substr(0, 4096) + "\n[1-3.2 A1] " +
                                                       long_text.substr(4096) + "\n[1-3.2 A1] erased\n",
                                                   "erased"},
                                         RelayCase{"LineOfExactlyTheLongestLength",
                                                   {std::string(4096, 'y') + "\n"},
                                                   "[1-3.2 A1] " + std::string(4096, 'y') + "\n",
                                                   std::string(4096, 'y')}),
                         [](const testing::TestParamInfo<RelayCase>& param) { return std::string(param.param.name); });

// Two children share one output with their pieces interleaved. Lines come out in the order they
// end, not the order they began, and text held for one child must not leak into the other's.
TEST(Relay, EachChildKeepsItsOwnPartialLine)
{
    station::Child first;
    first.prefix = "[2] ";
    station::Child second;
    second.prefix = "[1] ";
    const std::unique_ptr<station::StationOutput> output = station::plain_lines();
    const std::string err = capture_stderr([&] {
        station::relay_output(*output, first, "continuing with ");
        station::relay_output(*output, second, "continuing");
        // Ends the first child's line and leaves "era" held, across the second child's last line
        // and its end, until "sed" completes it.
        station::relay_output(*output, first, "flashing\nera");
        station::relay_output(*output, second, " with flashing\n");
        station::end_output(*output, second);
        station::relay_output(*output, first, "sed\n");
        station::end_output(*output, first);
    });
    EXPECT_EQ(err, "[2] continuing with flashing\n[1] continuing with flashing\n[2] erased\n");
}

// The words of a command, program first, and the single line they must become.
struct CommandCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string line;
};

void PrintTo(const CommandCase& c, std::ostream* out)
{
    *out << c.name;
}

class WindowsCommandLine : public testing::TestWithParam<CommandCase> { };

TEST_P(WindowsCommandLine, QuotesOnlyWhatNeedsIt)
{
    EXPECT_EQ(station::windows_command_line(GetParam().arguments), GetParam().line);
}

// A quote inside a word takes a backslash, and any backslashes right before it are doubled: one
// backslash and a quote become three and a quote. Two at the end of a quoted word become four, or
// the closing quote would be read as text. An empty word needs its pair of quotes, or it would
// vanish when the line is split.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsCommandLine,
    testing::Values(
        CommandCase{"PlainWords",
                    {"flasher-winusb", "--port", "USB\\VID_2DFF&PID_D501\\A1", "erase", "all"},
                    "flasher-winusb --port USB\\VID_2DFF&PID_D501\\A1 erase all"},
        CommandCase{"SpaceIsQuoted", {"a", "C:\\My Images\\fw.bin"}, "a \"C:\\My Images\\fw.bin\""},
        CommandCase{"EmptyWordIsKept", {"a", ""}, "a \"\""},
        CommandCase{"QuoteIsEscaped", {"a", "say \"hi\""}, "a \"say \\\"hi\\\"\""},
        // Backslashes count only before a quote: there they are doubled.
        CommandCase{"BackslashesBeforeAQuote", {"a", "x\\\"y z"}, "a \"x\\\\\\\"y z\""},
        CommandCase{"TrailingBackslashesBeforeTheClosingQuote", {"a", "C:\\My Dir\\\\"}, "a \"C:\\My Dir\\\\\\\\\""},
        CommandCase{"TrailingBackslashWithoutQuotesStays", {"a", "C:\\dir\\"}, "a C:\\dir\\"},
        CommandCase{"TabIsQuoted", {"a", "x\ty"}, "a \"x\ty\""}),
    [](const testing::TestParamInfo<CommandCase>& param) { return std::string(param.param.name); });

}  // namespace
