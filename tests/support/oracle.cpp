#include "tests/support/oracle.h"

#include <algorithm>

std::string page_line(unsigned page)
{
    std::string number = std::to_string(page);
    number.resize(std::max<std::size_t>(number.size(), 3), ' ');
    return "page: " + number + "\n";
}

std::string times(int count, const std::string& text)
{
    std::string all;
    for (int i = 0; i < count; ++i)
        all += text;
    return all;
}

namespace {

// Walks the writes of a run against the script, as the device would answer them.
struct Wire {
    const UsbScript& script;
    Outcome& out;
    int index = 0;

    // True when the device took the whole request.
    bool send(unsigned timeout, const Bytes& bytes)
    {
        out.log.push_back(write_line(timeout, bytes));
        const int i = index++;
        int count = static_cast<int>(bytes.size());
        if (script.gone_from >= 0 && i >= script.gone_from)
            count = 0;
        else if (const auto it = script.counts.find(i); it != script.counts.end())
            count = it->second;
        return count == static_cast<int>(bytes.size());
    }
};

Outcome fail(Outcome out, const std::string& line)
{
    out.err += line;
    out.status = 1;
    return out;
}

} // namespace

Outcome expected_run(const std::vector<std::string>& args, const Bytes* image, const BuildValues& values,
                     const UsbScript& script)
{
    Outcome out;
    if (args.empty())
        return fail(out, "Usage: flasher signed_firmware.bin [all] [serial]\nUsage: flasher erase [all] [serial]\n");
    const bool erase_only = args[0] == "erase";
    const bool erase_all = args.size() > 1 && args[1] == "all";
    const bool has_serial = args.size() > (erase_all ? 2u : 1u);
    const std::string serial = has_serial ? args[erase_all ? 2 : 1] : "";

    Bytes body;
    if (!erase_only) {
        if (!image)
            return fail(out, "cannot open firmware " + args[0] + "\n");
        if (image->size() > 11 + 512 * 2048)
            return fail(out, "firmware too large " + args[0] + "\n");
        body = *image;
    }
    body.resize(std::max<std::size_t>(body.size(), 11));

    const std::string search = search_line(has_serial ? serial.c_str() : nullptr);
    for (int attempt = 0;; ++attempt) {
        if (attempt == 16)
            return fail(out, std::string(values.give_up_message));
        out.log.push_back(search);
        if (attempt >= script.failed_searches)
            break;
        out.err += values.retry_message;
        out.log.push_back(pause_line(std::chrono::seconds(1)));
    }
    out.err += "continuing with flashing\n";

    Wire wire{script, out};
    Bytes erase{static_cast<std::uint8_t>(erase_all ? 0xE2 : 0xE1)};
    erase.insert(erase.end(), body.begin(), body.begin() + 11);
    const bool erased = wire.send(5000, erase);
    out.err += "erased\n";
    if (!erased)
        return fail(out, "erase error\n");
    out.log.push_back(pause_line(values.erase_pause));
    wire.send(10000, {0x00});
    wire.send(10000, {0x00});
    out.status = 0;
    if (erase_only)
        return out;

    const std::size_t pages = (body.size() - 11) / 2048;
    for (unsigned p = 0; p < pages; ++p) {
        if (!wire.send(1000, {0xE4, static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)}))
            return fail(out, "error during flashing\n");
        for (unsigned k = 0; k < 32; ++k) {
            const auto chunk = body.begin() + 11 + p * 2048 + k * 64;
            if (!wire.send(1000, Bytes(chunk, chunk + 64)))
                return fail(out, "error during flashing\n");
            if (values.chunk_pause.count())
                out.log.push_back(pause_line(values.chunk_pause));
        }
        out.err += page_line(p);
    }
    if (body.size() - 11 - pages * 2048 == 16 && pages < 512) {
        Bytes trailer{0xE0};
        trailer.insert(trailer.end(), body.end() - 16, body.end());
        wire.send(10000, trailer);
    }
    return out;
}
