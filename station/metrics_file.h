// The metrics file replaced whole, each platform's way: a new file beside it
// (the same folder, so the same file system), written and flushed, then moved
// over the old one in one step, so that a reader opens either the old file or
// the new, never part of one. The new file's name ends in ".tmp", which the
// textfile collectors pass over: they read only "*.prom".
#pragma once

#include <string>
#include <string_view>

namespace station {

// Empty when path now holds text, else why not ("No space left on device",
// "error 5"); the new file is removed then.
std::string replace_file(const std::string& path, std::string_view text);

}  // namespace station
