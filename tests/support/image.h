// Firmware images for the tests: bytes in a pattern where each gives its own
// offset, so that a byte sent out of place, twice or not at all shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// size bytes, byte i being 7i + i/251 + seed (mod 256): neighbours differ, and
// so do bytes a chunk or a page apart. A seed makes one image differ from another.
inline Bytes patterned_image(std::size_t size, std::uint8_t seed = 0)
{
    Bytes image(size);
    for (std::size_t i = 0; i < size; ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + seed);
    return image;
}

// The image most tests flash: 11 header bytes, three pages and a 16-byte trailer.
inline Bytes reference_image(std::uint8_t seed = 0)
{
    return patterned_image(11 + 3 * 2048 + 16, seed);
}

// Writes bytes to path, made or emptied first, and returns the path.
inline std::string write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
}
