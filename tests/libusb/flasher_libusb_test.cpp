// flasher-libusb end to end: the real program and the real libusb, on units
// emulated by virtual-usb. Each case runs in a folder of its own, so that the
// cases can run in parallel; each run pays the program's own pauses (2 s after
// an erase, 16 s when no search succeeds), so few cases fail every search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::vector<std::string>> events;  // per unit, from unit 1
};

std::string read_text(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

std::string hex(const Bytes& bytes)
{
    std::string text;
    char digits[3];
    for (const std::uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

// What the device must receive, worked out here from the image alone: the erase
// request, two zero bytes, per page a header and 32 chunks, then the trailer.
std::vector<Bytes> wire_stream(const Bytes& image, std::uint8_t erase)
{
    Bytes request{erase};
    for (std::size_t i = 0; i < 11; ++i)
        request.push_back(i < image.size() ? image[i] : 0);
    std::vector<Bytes> stream{request, {0}, {0}};
    std::size_t offset = 11;
    for (std::uint16_t page = 0; offset + 2048 <= image.size(); ++page, offset += 2048) {
        stream.push_back({0xE4, std::uint8_t(page >> 8), std::uint8_t(page)});
        for (std::size_t chunk = 0; chunk < 2048; chunk += 64)
            stream.emplace_back(image.begin() + long(offset + chunk), image.begin() + long(offset + chunk + 64));
    }
    if (image.size() - offset == 16) {
        Bytes trailer{0xE0};
        trailer.insert(trailer.end(), image.begin() + long(offset), image.end());
        stream.push_back(trailer);
    }
    return stream;
}

// The line virtual-usb records for a transfer to endpoint 0x02; by default one
// that moved all its bytes.
std::string bulk_line(const Bytes& transfer, std::string result = "")
{
    if (result.empty())
        result = std::to_string(transfer.size()) + "/" + std::to_string(transfer.size()) + " ok";
    return "bulk 02 " + result + " " + hex(transfer);
}

std::vector<std::string> bulk_lines(const std::vector<Bytes>& stream)
{
    std::vector<std::string> lines;
    for (const Bytes& transfer : stream)
        lines.push_back(bulk_line(transfer));
    return lines;
}

std::vector<std::string> bulk_of(const std::vector<std::string>& events)
{
    std::vector<std::string> bulk;
    for (const std::string& event : events) {
        if (event.rfind("bulk ", 0) == 0)
            bulk.push_back(event);
    }
    return bulk;
}

// 11 header bytes, three pages and a 16-byte trailer, each byte telling where it is.
Bytes three_page_image()
{
    Bytes image;
    for (int i = 0; i < 11; ++i)
        image.push_back(std::uint8_t(0xA0 + i));
    for (int i = 0; i < 3 * 2048; ++i)
        image.push_back(std::uint8_t(i * 7 + i / 2048));
    for (int i = 0; i < 16; ++i)
        image.push_back(std::uint8_t(0xF0 + i));
    return image;
}

std::string retries_then_give_up()
{
    std::string text;
    for (int i = 0; i < 16; ++i)
        text += "cannot open usb connection, trying again\n";
    return text + "cannot open usb connection, giving up\n";
}

class FlasherLibusb : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/flasher-libusb-test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write_image(const Bytes& image)
    {
        const fs::path path = dir / "image.bin";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), long(image.size()));
        return path;
    }

    // virtual-usb with these units runs flasher-libusb with these arguments.
    Outcome run(const std::vector<std::string>& units, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command{VIRTUAL_USB, "--record", dir};
        for (const std::string& unit : units)
            command.insert(command.end(), {"--unit", unit});
        command.insert(command.end(), {"--", FLASHER_LIBUSB});
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : command)
            argv.push_back(word.data());
        argv.push_back(nullptr);

        const std::string out = dir / "stdout";
        const std::string err = dir / "stderr";
        const pid_t child = fork();
        if (child == 0) {
            if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr))
                _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        Outcome result;
        int status = 0;
        if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
            result.status = WEXITSTATUS(status);
        result.out = read_text(out);
        result.err = read_text(err);
        for (std::size_t unit = 1; unit <= units.size(); ++unit)
            result.events.push_back(lines_of(read_text(dir / ("unit" + std::to_string(unit)))));
        return result;
    }

    fs::path dir;
};

TEST_F(FlasherLibusb, FlashesThreePagesAndTrailerExactly)
{
    const Bytes image = three_page_image();
    const Outcome result = run({"serial=A1"}, {write_image(image)});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "continuing with flashing\nerased\npage: 0  \npage: 1  \npage: 2  \n");
    const std::vector<std::string> bulk = bulk_of(result.events[0]);
    EXPECT_EQ(bulk, bulk_lines(wire_stream(image, 0xE1)));
    // The same stream spelled out where it matters, independent of the oracle above.
    ASSERT_EQ(bulk.size(), 3u + 3 * 33 + 1);
    EXPECT_EQ(bulk[0], "bulk 02 12/12 ok e1a0a1a2a3a4a5a6a7a8a9aa");
    EXPECT_EQ(bulk[1], "bulk 02 1/1 ok 00");
    EXPECT_EQ(bulk[2], "bulk 02 1/1 ok 00");
    EXPECT_EQ(bulk[3], "bulk 02 3/3 ok e40000");
    EXPECT_EQ(bulk[4].substr(0, 28), "bulk 02 64/64 ok 00070e151c2");
    EXPECT_EQ(bulk[36], "bulk 02 3/3 ok e40001");
    EXPECT_EQ(bulk[69], "bulk 02 3/3 ok e40002");
    EXPECT_EQ(bulk[102], "bulk 02 17/17 ok e0f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    // No serial: the unit is opened and claimed, its serial never asked for.
    EXPECT_EQ(result.events[0][0], "open");
    EXPECT_EQ(result.events[0][1], "claim 0 ok");
}

TEST_F(FlasherLibusb, EraseAllSendsOnlyTheEraseAndTheZeroBytes)
{
    const Outcome result = run({"serial=A1"}, {"erase", "all"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "continuing with flashing\nerased\n");
    EXPECT_EQ(bulk_of(result.events[0]),
              (std::vector<std::string>{"bulk 02 12/12 ok e20000000000000000000000", "bulk 02 1/1 ok 00", "bulk 02 1/1 ok 00"}));
}

// Search by serial: which candidates print a line, and which unit is flashed.
struct Selection {
    const char* name;
    std::vector<std::string> units;
    std::string serial;
    std::string out;
    std::size_t chosen;  // from 1
};

void PrintTo(const Selection& c, std::ostream* out)
{
    *out << c.name;
}

class SelectsBySerial : public FlasherLibusb, public ::testing::WithParamInterface<Selection> {};

TEST_P(SelectsBySerial, PrintsEachCandidateAndErasesTheMatch)
{
    const Selection& c = GetParam();
    const Outcome result = run(c.units, {"erase", c.serial});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "continuing with flashing\nerased\n");
    for (std::size_t unit = 1; unit <= c.units.size(); ++unit) {
        const bool chosen = unit == c.chosen;
        EXPECT_EQ(bulk_of(result.events[unit - 1]).size(), chosen ? 3u : 0u) << "unit " << unit;
        const auto& events = result.events[unit - 1];
        EXPECT_EQ(std::count(events.begin(), events.end(), "claim 0 ok"), chosen ? 1 : 0) << "unit " << unit;
    }
}

const std::string long_serial = std::string(79, 'L') + "123456";

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectsBySerial,
    ::testing::Values(
        Selection{"SecondListed", {"serial=A1", "serial=B2"}, "B2", "string desc 2 A1\nstring desc 2 B2\n", 2},
        Selection{"FirstListed", {"serial=B2", "serial=A1"}, "B2", "string desc 2 B2\n", 1},
        Selection{"PrefixIsNoMatch", {"serial=B2", "serial=B"}, "B", "string desc 2 B2\nstring desc 1 B\n", 2},
        Selection{"EmptySerialMatchesEmptyString", {"serial=B2", "serial="}, "", "string desc 2 B2\nstring desc 0 \n", 2},
        Selection{"CaseMatters", {"serial=ab", "serial=AB"}, "AB", "string desc 2 ab\nstring desc 2 AB\n", 2},
        Selection{"UnreadableSerialIsSkipped", {"serial=B2,string=stall", "serial=B2"}, "B2", "string desc -9 \nstring desc 2 B2\n", 2},
        Selection{"UnopenableUnitIsSkippedWithoutALine", {"serial=B2,open=no", "serial=B2"}, "B2", "string desc 2 B2\n", 2},
        Selection{"OtherIdsAreNeverOpened", {"serial=B2,ids=2dff:d502", "serial=B2,ids=1d50:d501", "serial=B2"}, "B2",
                  "string desc 2 B2\n", 3},
        Selection{"OnlyTheFirst79CharactersCount", {"serial=" + long_serial}, long_serial.substr(0, 79),
                  "string desc 79 " + long_serial.substr(0, 79) + "\n", 1},
        // Bytes outside 0x20-0x7E are shown as \xNN in lower-case hex; libusb itself
        // turns code units above 0x7F into '?'.
        Selection{"HostileSerialIsShownEscaped", {"serial=\\x1b[2J\\x1b]0;x\\x07\\x7f\\xe9\\x01", "serial=B2"}, "B2",
                  "string desc 13 \\x1b[2J\\x1b]0;x\\x07\\x7f?\\x01\nstring desc 2 B2\n", 2},
        // The comparison is on the raw text: ESC matches ESC, and the shown form is not the text.
        Selection{"RawTextIsCompared", {"serial=\\\\x1bQ", "serial=\\x1bQ"}, "\x1bQ", "string desc 5 \\x1bQ\nstring desc 2 \\x1bQ\n", 2}),
    [](const ::testing::TestParamInfo<Selection>& param) { return std::string(param.param.name); });

TEST_F(FlasherLibusb, WithoutSerialOnlyTheFirstListedUnitIsTried)
{
    // The second unit would open, but the search by IDs alone stops at the first.
    const Outcome result = run({"serial=A1,open=no", "serial=B2"}, {"erase"});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, retries_then_give_up());
    EXPECT_TRUE(result.events[1].empty());
}

TEST_F(FlasherLibusb, RefusedClaimStillFindsTheUnitThenTheEraseFails)
{
    const Outcome result = run({"serial=A1,claim=busy"}, {write_image(three_page_image()), "A1"});

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "string desc 2 A1\n");
    EXPECT_EQ(result.err, "continuing with flashing\nerased\nerase error\n");
    EXPECT_EQ(result.events[0], (std::vector<std::string>{"open", "string 0 ok", "string 3 ok", "claim 0 busy",
                                                          "bulk 02 0/12 busy e1a0a1a2a3a4a5a6a7a8a9aa"}));
}

// A fault at one transfer of the three-page run: what the program says, and
// exactly what the unit was sent up to the point where the program stopped.
struct FaultCase {
    const char* name;
    std::string fault;         // virtual-usb's fault setting
    std::size_t at;            // the transfer it hits
    std::string outcome;       // how virtual-usb records that transfer
    std::size_t transfers;     // how many the program sends in all
    int status;
    std::string err;
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

class FaultAtTransfer : public FlasherLibusb, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultAtTransfer, StopsOrGoesOnAsTheCountSays)
{
    const FaultCase& c = GetParam();
    const Bytes image = three_page_image();
    const Outcome result = run({"fault=" + c.fault}, {write_image(image)});

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    const std::vector<Bytes> stream = wire_stream(image, 0xE1);
    std::vector<std::string> expected = bulk_lines(stream);
    expected.resize(c.transfers);
    expected[c.at] = bulk_line(stream[c.at], c.outcome);
    EXPECT_EQ(bulk_of(result.events[0]), expected);
}

const std::string erased = "continuing with flashing\nerased\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultAtTransfer,
    ::testing::Values(
        FaultCase{"TimeoutAfterHalfAChunk", "5:hang:32", 5, "32/64 hang", 6, 1, erased + "error during flashing\n"},
        FaultCase{"ShortChunk", "4:short:32", 4, "32/64 short", 5, 1, erased + "error during flashing\n"},
        FaultCase{"DeviceGoneInTheMiddleOfPage1", "47+:gone", 47, "0/64 gone", 48, 1,
                  erased + "page: 0  \nerror during flashing\n"},
        FaultCase{"PageHeaderMovesNothing", "69:zero", 69, "0/3 zero", 70, 1,
                  erased + "page: 0  \npage: 1  \nerror during flashing\n"},
        FaultCase{"EraseStalls", "0:stall", 0, "0/12 stall", 1, 1, erased + "erase error\n"},
        FaultCase{"ZeroByteFailureIsIgnored", "1:stall", 1, "0/1 stall", 103, 0,
                  erased + "page: 0  \npage: 1  \npage: 2  \n"},
        FaultCase{"TrailerFailureIsIgnored", "102:stall", 102, "0/17 stall", 103, 0,
                  erased + "page: 0  \npage: 1  \npage: 2  \n"}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

} // namespace
