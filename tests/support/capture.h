// Runs a piece of code with a standard stream sent to a file, and returns what
// it wrote there.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

template <typename Body>
std::string capture_stream(std::FILE* stream, Body&& body)
{
    const int fd = fileno(stream);
    std::fflush(stream);
    std::FILE* sink = std::tmpfile();
    const int saved = dup(fd);
    dup2(fileno(sink), fd);
    body();
    std::fflush(stream);
    dup2(saved, fd);
    close(saved);
    std::string text;
    std::rewind(sink);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, sink)) > 0;)
        text.append(buffer, n);
    std::fclose(sink);
    return text;
}

template <typename Body>
std::string capture_stderr(Body&& body)
{
    return capture_stream(stderr, body);
}

template <typename Body>
std::string capture_stdout(Body&& body)
{
    return capture_stream(stdout, body);
}
