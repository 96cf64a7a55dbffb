// Files and text as the tests compare them: a file's whole text, and text or
// a file as lines without their ends. Plain C++, for the Windows-built tests too.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

// The file's bytes as they are; empty when it cannot be read.
inline std::string text_in(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

inline std::vector<std::string> lines_in(const std::filesystem::path& path)
{
    return lines_of(text_in(path));
}
