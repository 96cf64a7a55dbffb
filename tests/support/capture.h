// Runs a piece of code with the standard error stream sent to a file, and
// returns what it wrote there.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

template <typename Body>
std::string capture_stderr(Body&& body)
{
    std::fflush(stderr);
    std::FILE* sink = std::tmpfile();
    const int saved = dup(2);
    dup2(fileno(sink), 2);
    body();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    std::rewind(sink);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, sink)) > 0;)
        text.append(buffer, n);
    std::fclose(sink);
    return text;
}
