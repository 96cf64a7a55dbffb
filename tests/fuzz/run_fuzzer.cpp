// Fuzzes the whole run: the command line, the image's bytes and size, and the
// device's answers. Whatever comes in, the run must print, return and send
// exactly what the oracle works out from the same input.
//
// Input: [arguments byte][searches byte][fault kind][fault write][fault count]
//        then up to four arguments, each a length byte and its text, then the image.
// The searches byte also picks the options put in front (none below 18).
#include "tests/support/driver_harness.h"
#include "tests/support/oracle.h"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <unistd.h>

namespace {

struct Reader {
    std::span<const std::uint8_t> left;

    std::uint8_t byte()
    {
        if (left.empty())
            return 0;
        const std::uint8_t b = left[0];
        left = left.subspan(1);
        return b;
    }

    std::string text()
    {
        const std::size_t n = std::min<std::size_t>(byte(), left.size());
        std::string t;
        for (std::uint8_t c : left.first(n))
            t += c ? static_cast<char>(c) : '0';  // an argument holds no NUL
        left = left.subspan(n);
        return t;
    }
};

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stdout, "oracle mismatch: %s\n", what);
        std::fflush(stdout);
        std::abort();
    }
}

// Options in front of the arguments; --each is left out, as it starts processes,
// and so is a --port that would take the image's path for its value.
const std::vector<std::vector<std::string>> option_sets = {
    {},
    {"--strict"},
    {"--port", "1-2"},
    {"--strict", "--port", "1-2"},
    {"--list"},
    {"--help"},
    {"-V"},
    {"--bogus"},
    {"--strict", "--strict"},
    {"--port", "1-2", "--port", "2-1"},
    {"-h", "--port"},
    {"--each", "--port", "1-2"},
};

const std::string& image_path()
{
    static const std::string path = "/tmp/flasher-fuzz-" + std::to_string(getpid()) + ".bin";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Reader in{{data, size}};
    const std::uint8_t shape = in.byte();
    UsbScript script;
    const std::uint8_t searches = in.byte();
    script.failed_searches = searches % 18;
    const std::uint8_t fault = in.byte() % 3;
    const int write = in.byte() * 4 + (shape >> 6);
    const int count = in.byte() % 66;
    if (fault == 1)
        script.counts[write] = count;
    if (fault == 2)
        script.gone_from = write;

    // Argument 1 is the image, "erase" or a missing file; the rest are the input's text.
    const int first = (shape >> 3) % 3;
    const int argc = shape % 5;
    std::vector<std::string> args = option_sets[searches / 18 % option_sets.size()];
    for (int i = 0; i < argc; ++i) {
        if (i > 0)
            args.push_back(in.text());
        else if (first == 0)
            args.push_back(image_path());
        else
            args.push_back(first == 1 ? "erase" : "/nonexistent/" + in.text());
    }
    const Bytes image(in.left.begin(), in.left.end());
    std::FILE* file = std::fopen(image_path().c_str(), "wb");
    std::fwrite(image.data(), 1, image.size(), file);
    std::fclose(file);

    const flasher::BuildValues& values = shape & 0x20 ? flasher::winusb_build_values : flasher::libusb_build_values;
    const RunTrace got = run_driver(args, values, script);
    const RunTrace want = expected_run(args, first == 0 ? &image : nullptr, values, script);
    check(got.status == want.status, "status");
    check(got.out == want.out, "standard output");
    check(got.err == want.err, "standard error");
    check(got.log == want.log, "writes and pauses");
    return 0;
}
