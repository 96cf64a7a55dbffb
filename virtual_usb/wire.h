// The unit's own reading of what it is sent: its IDs and the layout of each
// request, written down here apart from the flasher's builders, so that the
// account is a second reading of the wire and a wrong builder shows in it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace virtual_usb::wire {

// The unit's vendor and product IDs.
constexpr unsigned vendor = 0x2DFF;
constexpr unsigned product = 0xD501;

// Erase: its first byte, then the image's header.
constexpr std::uint8_t erase = 0xE1;
constexpr std::uint8_t erase_all = 0xE2;
constexpr std::size_t header_size = 11;
constexpr std::size_t erase_size = 1 + header_size;

// The single zero byte that follows an erase.
constexpr std::uint8_t zero_byte = 0x00;

// A page's header: its first byte, then the page number, big-endian; then the
// page's bytes in chunks of their own.
constexpr std::uint8_t page_header = 0xE4;
constexpr std::size_t page_header_size = 3;
constexpr std::size_t chunk_size = 64;
constexpr std::size_t chunks_per_page = 32;
constexpr std::size_t page_size = chunk_size * chunks_per_page;
// The unit holds 1 MiB of pages: a header that numbers one beyond is no page's.
constexpr unsigned pages_held = 512;

// The trailer: its first byte, then the image's 16 trailer bytes.
constexpr std::uint8_t trailer = 0xE0;
constexpr std::size_t trailer_size = 1 + 16;

}  // namespace virtual_usb::wire
