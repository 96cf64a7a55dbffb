// The report file as the platform appends to it: opened for appending only, so
// that many processes may add to it at once, each record one write of a whole
// line, on disk before the call returns; and room for records set aside in its
// file system before a unit is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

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

    // Makes the open file the one path names now: opened again when it names
    // another file than the one open (a rotation renamed that one away) or
    // none, kept otherwise, so that a pipe or a device stays as it was opened.
    // False when it cannot be opened.
    bool follow(const char* path);

    // Appends line in one write and flushes it to disk. False when the write
    // did not take the whole line or the flush failed.
    bool append(std::string_view line);

    // Sets aside `room` bytes of the file system just past the file's end,
    // its size unchanged, so that appends of that much find their space taken
    // already. Where the file system cannot set space aside, that much must at
    // least be free now; a file that is no regular file (a pipe, a device) has
    // nothing to set aside. False when the room is not there.
    bool reserve(std::size_t room);

private:
    // The platform's file descriptor or handle; -1 is none on both.
    static constexpr std::intptr_t closed = -1;
    std::intptr_t handle = closed;
    // Windows: the handle that made the last reservation, held open so that
    // the file system keeps the allocation it set. Unused on POSIX.
    [[maybe_unused]] std::intptr_t holder = closed;
};

// The machine's name, as the platform gives it; empty when it gives none.
std::string host_name();

}  // namespace platform
