// The metrics file on Windows: MoveFileEx with MOVEFILE_REPLACE_EXISTING
// replaces the old name in one step; MOVEFILE_WRITE_THROUGH returns once the
// move is on disk.
#include "station/metrics_file.h"

#include <windows.h>

namespace station {

namespace {

std::string error_text(DWORD error)
{
    return "error " + std::to_string(error);
}

}  // namespace

std::string replace_file(const std::string& path, std::string_view text)
{
    // One name per process: two stations given one file never write into each other's.
    const std::string fresh = path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
    // Not inheritable: the children never hold it.
    const HANDLE file =
        CreateFileA(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return error_text(GetLastError());
    DWORD written = 0;
    bool whole = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                 written == text.size() && FlushFileBuffers(file);
    DWORD error = whole ? 0 : GetLastError();
    if (!CloseHandle(file) && whole) {
        whole = false;
        error = GetLastError();
    }
    if (whole && MoveFileExA(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return {};
    if (whole)
        error = GetLastError();
    DeleteFileA(fresh.c_str());
    return error_text(error);
}

}  // namespace station
