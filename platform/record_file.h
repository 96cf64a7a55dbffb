// The report file as the platform appends to it: opened for appending only, so
// that many processes may add to it at once, each record one write of a whole
// line, on disk before the call returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// One open report file, closed when the object goes. Not copied: one object
// owns the file it opened.
class RecordFile {
public:
    RecordFile() = default;
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Opens path for appending only, created (mode 0644 where modes exist)
    // when it is missing, and never handed to a child. False when it cannot be
    // opened.
    bool open(const char* path);
    bool is_open() const { return handle != closed; }

    // Appends line in one write and flushes it to disk. False when the write
    // did not take the whole line or the flush failed.
    bool append(std::string_view line);

private:
    // The platform's file descriptor or handle; -1 is none on both.
    static constexpr std::intptr_t closed = -1;
    std::intptr_t handle = closed;
};

// The machine's name, as the platform gives it; empty when it gives none.
std::string host_name();
