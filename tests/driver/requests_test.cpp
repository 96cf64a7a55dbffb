#include "flasher/requests.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

// Widened to int so that a failed comparison prints numbers and the expected bytes can be written
// as plain lists.
template <std::size_t N>
std::vector<int> bytes(const std::array<std::uint8_t, N>& request)
{
    return {request.begin(), request.end()};
}

TEST(Requests, EraseCarriesTheImageHeader)
{
    const flasher::ImageHeader header{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A};
    EXPECT_EQ(bytes(flasher::make_erase_request(false, header)),
              (std::vector<int>{0xE1, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A}));
    EXPECT_EQ(bytes(flasher::make_erase_request(true, header)),
              (std::vector<int>{0xE2, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A}));
    EXPECT_EQ(bytes(flasher::make_erase_request(false, flasher::ImageHeader{})),
              (std::vector<int>{0xE1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Requests, PageHeaderIsBigEndian)
{
    const struct {
        std::uint16_t page;
        std::vector<int> header;
    } cases[] = {
        {0, {0xE4, 0x00, 0x00}},   {1, {0xE4, 0x00, 0x01}},   {255, {0xE4, 0x00, 0xFF}},
        {256, {0xE4, 0x01, 0x00}}, {511, {0xE4, 0x01, 0xFF}}, {0xABCD, {0xE4, 0xAB, 0xCD}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bytes(flasher::make_page_header(c.page)), c.header) << "page " << c.page;
}

TEST(Requests, TrailerFollowsItsRequestByte)
{
    std::array<std::uint8_t, 16> trailer{};
    for (std::size_t i = 0; i < trailer.size(); ++i)
        trailer[i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_EQ(bytes(flasher::make_trailer_request(trailer)),
              (std::vector<int>{0xE0, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC,
                                0xAD, 0xAE, 0xAF}));
}

}  // namespace
