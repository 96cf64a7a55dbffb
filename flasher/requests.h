// The image file's pieces and every request the device understands. The bytes
// built here are the contract with the device: tests compare them with literals.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace flasher {

// The device's request codes, under the names its protocol gives them, in
// capitals as there.
inline constexpr std::uint8_t REQ_TRAILER = 0xE0;
inline constexpr std::uint8_t REQ_ERASE = 0xE1;
inline constexpr std::uint8_t REQ_ERASE_ALL = 0xE2;
inline constexpr std::uint8_t REQ_WRITE_PAGE = 0xE4;

// Image file: an 11-byte header, 2048-byte pages, then an optional trailer.
inline constexpr std::size_t image_header_size = 11;
inline constexpr std::size_t page_size = 2048;
inline constexpr std::size_t trailer_size = 16;
inline constexpr unsigned max_pages = 512;
inline constexpr long long max_image_size = image_header_size + max_pages * page_size;

// No transfer is longer than a chunk: a page goes out as 32 of them.
inline constexpr std::size_t chunk_size = 64;
inline constexpr std::size_t chunks_per_page = page_size / chunk_size;

// How long each request may take, in milliseconds.
inline constexpr unsigned erase_timeout_ms = 5000;
inline constexpr unsigned zero_byte_timeout_ms = 10000;
inline constexpr unsigned page_timeout_ms = 1000;
inline constexpr unsigned trailer_timeout_ms = 10000;

using ImageHeader = std::array<std::uint8_t, image_header_size>;

constexpr std::array<std::uint8_t, 12> make_erase_request(bool erase_all, const ImageHeader& header)
{
    std::array<std::uint8_t, 12> request{};
    request[0] = erase_all ? REQ_ERASE_ALL : REQ_ERASE;
    for (std::size_t i = 0; i < header.size(); ++i)
        request[1 + i] = header[i];
    return request;
}

inline constexpr std::array<std::uint8_t, 1> zero_byte_request{0x00};

// The page number goes big-endian.
constexpr std::array<std::uint8_t, 3> make_page_header(std::uint16_t page)
{
    return {REQ_WRITE_PAGE, static_cast<std::uint8_t>(page >> 8), static_cast<std::uint8_t>(page & 0xFF)};
}

constexpr std::array<std::uint8_t, 1 + trailer_size>
make_trailer_request(std::span<const std::uint8_t, trailer_size> trailer)
{
    std::array<std::uint8_t, 1 + trailer_size> request{};
    request[0] = REQ_TRAILER;
    for (std::size_t i = 0; i < trailer.size(); ++i)
        request[1 + i] = trailer[i];
    return request;
}

}  // namespace flasher
