// The report file as the platform appends to it: opened for appending only, so
// that many processes may add to it at once, each record one write of a whole
// line, on disk before the call returns.
#pragma once

#include <string>
#include <string_view>

// Opens path for appending only, created (mode 0644 where modes exist) when it
// is missing; at most one per process, kept until the process ends and never
// handed to a child. False when it cannot be opened.
bool open_record_file(const char* path);

// Appends line in one write and flushes it to disk. False when the write did
// not take the whole line or the flush failed.
bool append_record_line(std::string_view line);

// The machine's name, as the platform gives it; empty when it gives none.
std::string host_name();
