// Standard error's text on Windows (platform/error_text_windows.cpp) over a
// stand-in console and code pages: a console is handed a path in any script
// as UTF-16; a file or a pipe gets it in the system's ANSI code page, the
// bytes it always got; the lines the program specifies stay byte for byte.
// Each case runs in a process of its own: the writer learns its reader once.
#include "console.h"
#include "platform/error_text.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct TextCase {
    const char* name;
    console_standin::Console console;
    bool unconverted;                // a station's child: the station converts
    std::vector<std::string> lines;  // as the program holds them: UTF-8 under the manifest
    std::string bytes;               // what the stream gets
    std::wstring shown;              // what the console shows
};

void PrintTo(const TextCase& c, std::ostream* out)
{
    *out << c.name;
}

const console_standin::Console file = {.present = false};
const console_standin::Console file_before_utf8 = {.present = false, .process_code_page = 1252};

const TextCase text_cases[] = {
    {"console_shows_any_script",
     {},
     false,
     {"cannot open firmware 固件-прошивка-été.bin\n"},
     "",
     L"cannot open firmware \u56fa\u4ef6-\u043f\u0440\u043e\u0448\u0438\u0432\u043a\u0430-\u00e9t\u00e9.bin\n"},
    {"console_gets_ascii_as_bytes",
     {},
     false,
     {"open usb failed\n", "page: 0  \n"},
     "open usb failed\npage: 0  \n",
     L""},
    {"console_that_refuses_the_text_gets_bytes",
     {.write_fails = true},
     false,
     {"fw-été.bin\n"},
     "fw-\xc3\xa9t\xc3\xa9.bin\n",
     L""},
    {"file_gets_the_system_code_page",
     file,
     false,
     {"cannot open firmware fw-été-ß.bin\n", "cannot open firmware 固件.bin\n"},
     "cannot open firmware fw-\xe9t\xe9-\xdf.bin\ncannot open firmware ??.bin\n",
     L""},
    {"file_gets_ascii_unchanged", file, false, {"erased\n", "erase error\n"}, "erased\nerase error\n", L""},
    {"file_before_utf8_gets_the_bytes_held",
     file_before_utf8,
     false,
     {"fw-\xe9t\xe9.bin\n"},
     "fw-\xe9t\xe9.bin\n",
     L""},
    {"station_child_writes_as_held", file, true, {"fw-été.bin\n"}, "fw-\xc3\xa9t\xc3\xa9.bin\n", L""},
};

// Writes the case's lines with standard error a file, and exits 0 when the
// file and the console hold what they should; else says what differed on
// the standard error it was given, and exits 1.
void write_and_check(const TextCase& c, const std::string& path)
{
    const int given = dup(2);
    console_standin::reset(c.console);
    if (!std::freopen(path.c_str(), "wb", stderr))
        std::_Exit(2);
    if (c.unconverted)
        platform::write_error_text_unconverted();
    for (const std::string& line : c.lines)
        platform::write_error_text(line);
    std::fflush(stderr);
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const bool same = bytes.str() == c.bytes && console_standin::console_text() == c.shown;
    if (!same) {
        const std::string why = "stream got \"" + bytes.str() + "\", console " +
                                std::to_string(console_standin::console_text().size()) + " characters\n";
        ssize_t ignored = write(given, why.data(), why.size());
        (void)ignored;
    }
    std::_Exit(same ? 0 : 1);
}

class ErrorTextOnConsoleStandin : public testing::TestWithParam<TextCase> { };

TEST_P(ErrorTextOnConsoleStandin, GivesEachReaderThePathAsItReadsIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TextCase& c = GetParam();
    const std::string path = testing::TempDir() + "error_text_" + c.name;
    EXPECT_EXIT(write_and_check(c, path), testing::ExitedWithCode(0), "");
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Readers, ErrorTextOnConsoleStandin, testing::ValuesIn(text_cases),
                         [](const testing::TestParamInfo<TextCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

}  // namespace
