// The driver package shipped in the Windows zip, read as Windows reads an INF:
// its models sections list exactly the IDs of usb_ids, each installed through
// the inbox WinUSB, in the USB device class, with the interface the back-end opens.
#include "usb/usb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One INF: each section's lines, comments and blank lines left out, with
// the spaces around '=' and ',' taken away.
using Sections = std::map<std::string, std::vector<std::string>>;

// Quotes stay in the result and shield what they enclose, so "%A% = B, NTx86 ; note" becomes
// "%A%=B,NTx86" while the space in "$Windows NT$" survives.
std::string tidy(const std::string& line)
{
    std::string out;
    bool quoted = false;
    for (char c : line) {
        if (c == '"')
            quoted = !quoted;
        if (c == ';' && !quoted)
            break;
        if ((c == ' ' || c == '\t') && !quoted)
            continue;
        out += c;
    }
    return out;
}

// The two flags start true, and a single offending line clears them for the whole file.
struct Inf {
    Sections sections;
    bool crlf = true;
    bool ascii = true;
};

// A file that cannot be opened yields no sections, which the test checks before anything else.
Inf read_inf(const char* path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    Inf inf;
    std::string section;
    std::string line;
    while (std::getline(text, line)) {
        // getline has removed the '\n', so a blank CRLF line is still "\r" here; an empty line
        // means a bare '\n'.
        if (line.empty() || line.back() != '\r')
            inf.crlf = false;
        else
            line.pop_back();
        // Looks at the raw line, so a non-ASCII character inside a comment counts as well.
        for (char c : line)
            inf.ascii = inf.ascii && static_cast<unsigned char>(c) < 0x80;
        const std::string tidied = tidy(line);
        if (tidied.empty())
            continue;
        // A header alone creates no entry: a section without lines is absent from the map.
        // Sections that repeat a name are merged, and names keep their case.
        if (tidied.front() == '[' && tidied.back() == ']')
            section = tidied.substr(1, tidied.size() - 2);
        else
            inf.sections[section].push_back(tidied);
    }
    return inf;
}

// Empty parts in the middle are kept but a trailing one is dropped: "a,,b" gives three parts, "a,"
// gives one. Callers use at(1), so a line without the separator throws and fails the test.
std::vector<std::string> split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, by);)
        parts.push_back(part);
    return parts;
}

// The hardware ID Windows gives a USB device of these IDs.
std::string hardware_id(const usb::UsbIdPair& ids)
{
    // Four-digit IDs take 21 characters and the terminator. Upper-case digits matter because the
    // test compares text exactly: 2dff:d501 becomes USB\VID_2DFF&PID_D501.
    char text[32];
    std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", static_cast<unsigned>(ids.vendor),
                  static_cast<unsigned>(ids.product));
    return text;
}

TEST(DriverPackage, ListsEveryIdOfTheTableForWinusbOnEachArchitecture)
{
    const Inf inf = read_inf(FLASHER_INF);
    ASSERT_FALSE(inf.sections.empty()) << FLASHER_INF;
    EXPECT_TRUE(inf.crlf);
    EXPECT_TRUE(inf.ascii);
    const Sections& s = inf.sections;
    // Looks for a whole tidied line, and treats a missing section as not having it.
    const auto has = [&](const std::string& section, const std::string& line) {
        const auto found = s.find(section);
        return found != s.end() && std::find(found->second.begin(), found->second.end(), line) != found->second.end();
    };
    EXPECT_TRUE(has("Version", "Signature=\"$WindowsNT$\"") || has("Version", "Signature=\"$Windows NT$\""));
    EXPECT_TRUE(has("Version", "Class=USBDevice"));
    EXPECT_TRUE(has("Version", "ClassGuid={88BAE032-5A81-49f0-BC3D-A4FF138216D6}"));

    // [Manufacturer]: %Provider%=MODELS,DECORATION...: one models section per architecture.
    ASSERT_EQ(s.count("Manufacturer"), 1u);
    ASSERT_EQ(s.at("Manufacturer").size(), 1u);
    // For "%Provider%=MODELS,NTx86,NTamd64,NTarm64" this holds MODELS first, then the three
    // decorations.
    const std::vector<std::string> manufacturer = split(split(s.at("Manufacturer")[0], '=').at(1), ',');
    // Has to stop the test here: the range built next starts at the second element.
    ASSERT_GE(manufacturer.size(), 2u);
    std::vector<std::string> decorations(manufacturer.begin() + 1, manufacturer.end());
    EXPECT_EQ(decorations, (std::vector<std::string>{"NTx86", "NTamd64", "NTarm64"}));

    // Built from the table the program itself uses, so an ID added there fails this test until the
    // INF lists it too.
    std::vector<std::string> expected_ids;
    for (const usb::UsbIdPair& ids : usb::usb_ids)
        expected_ids.push_back(hardware_id(ids));
    for (const std::string& decoration : decorations) {
        const std::string models = manufacturer[0] + "." + decoration;
        ASSERT_EQ(s.count(models), 1u) << models;
        std::vector<std::string> ids;
        for (const std::string& line : s.at(models)) {
            // %DeviceName%=INSTALL,HARDWARE_ID
            const std::vector<std::string> device = split(split(line, '=').at(1), ',');
            // Exactly one hardware ID per line; this also guards the two index accesses below.
            ASSERT_EQ(device.size(), 2u) << line;
            const std::string& install = device[0];
            ids.push_back(device[1]);
            EXPECT_TRUE(has(install, "Include=winusb.inf")) << install;
            EXPECT_TRUE(has(install, "Needs=WINUSB.NT")) << install;
            EXPECT_TRUE(has(install + ".Services", "Include=winusb.inf")) << install;
            EXPECT_TRUE(has(install + ".Services", "Needs=WINUSB.NT.Services")) << install;
            // The interface the back-end opens, GUID_DEVINTERFACE_USB_DEVICE.
            ASSERT_EQ(s.count(install + ".HW"), 1u) << install;
            // The first line of the .HW section names, after its '=', the section that holds the
            // registry entries, so the GUID is looked up there.
            const std::string add_reg = split(s.at(install + ".HW").at(0), '=').at(1);
            EXPECT_TRUE(has(add_reg, "HKR,,DeviceInterfaceGUIDs,0x10000,\"{A5DCBF10-6530-11D2-901F-00C04FB951ED}\""))
                << add_reg;
        }
        // Compares whole vectors: a missing, extra, repeated or reordered ID fails for that
        // architecture.
        EXPECT_EQ(ids, expected_ids) << models;
    }
}

}  // namespace
