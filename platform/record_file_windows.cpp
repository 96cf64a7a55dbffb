// The report file on Windows: FILE_APPEND_DATA without FILE_WRITE_DATA, so that
// every write lands whole at the end whoever else appends, and FlushFileBuffers
// before a record counts as written.
#include "platform/record_file.h"

#include "platform/windows_text.h"

#include <windows.h>

#include <array>

namespace {

HANDLE handle_of(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

RecordFile::~RecordFile()
{
    if (is_open())
        CloseHandle(handle_of(handle));
}

bool RecordFile::open(const char* path)
{
    // Not inheritable: the station's children open the file for themselves.
    // Wide, so that a path beyond MAX_PATH opens too.
    const HANDLE file = CreateFileW(wide_text(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    if (is_open())
        CloseHandle(handle_of(handle));
    handle = reinterpret_cast<std::intptr_t>(file);
    return true;
}

bool RecordFile::append(std::string_view line)
{
    DWORD written = 0;
    const HANDLE file = handle_of(handle);
    if (!WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) || written != line.size())
        return false;
    return FlushFileBuffers(file) != 0;
}

std::string host_name()
{
    std::array<char, MAX_COMPUTERNAME_LENGTH + 1> name{};
    DWORD length = name.size();
    if (!GetComputerNameA(name.data(), &length))
        return {};
    return std::string(name.data(), length);
}
