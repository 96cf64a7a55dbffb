// The report file on Windows: FILE_APPEND_DATA without FILE_WRITE_DATA, so that
// every write lands whole at the end whoever else appends, and FlushFileBuffers
// before a record counts as written. Room for records is set aside as the
// file's allocation past its end, which the file system may give back once the
// file's handles are closed: so the handle that made the last reservation is
// held until the next.
#include "platform/record_file.h"

#include "platform/windows_text.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <string>

namespace platform {

namespace {

HANDLE handle_of(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

// Where the file system sets no allocation aside (Wine's, some network
// ones), that much must at least be free on the file's volume now.
bool room_is_free(HANDLE file, std::size_t room)
{
    // Wide, as the file's own path may be beyond MAX_PATH. A buffer too short
    // gets the size needed, or (Wine) only ERROR_MORE_DATA: then twice the room,
    // up to the longest path Windows has.
    std::wstring name(MAX_PATH, L'\0');
    DWORD length = 0;
    for (;;) {
        length = GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
        const bool short_buffer = length >= name.size() || (length == 0 && GetLastError() == ERROR_MORE_DATA);
        if (!short_buffer || name.size() >= 32768)
            break;
        name.resize(std::max<std::size_t>(length + 1, name.size() * 2));
    }
    // A file system that sets no room aside and cannot name the file's volume
    // (Wine, for a path beyond MAX_PATH) leaves nothing to judge by: the
    // append still says so if the record then does not fit.
    if (length == 0 || length >= name.size())
        return true;
    name.resize(length);
    // Asked of the file's folder: the volume mounted there, whatever the drive's.
    const std::size_t folder_end = name.find_last_of(L'\\');
    if (folder_end == std::wstring::npos)
        return false;
    name.resize(folder_end + 1);
    ULARGE_INTEGER free{};
    return GetDiskFreeSpaceExW(name.c_str(), &free, nullptr, nullptr) && free.QuadPart >= room;
}

// The file system said it has not the room, as against not setting any aside.
bool no_room(DWORD error)
{
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == ERROR_FILE_TOO_LARGE;
}

}  // namespace

RecordFile::~RecordFile()
{
    if (is_open())
        CloseHandle(handle_of(handle));
    if (holder != closed)
        CloseHandle(handle_of(holder));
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

bool RecordFile::follow(const char* path)
{
    // Opened again every time: telling whether the path still names the open
    // file takes an open of the path on Windows anyway.
    return open(path);
}

bool RecordFile::append(std::string_view line)
{
    DWORD written = 0;
    const HANDLE file = handle_of(handle);
    if (!WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) || written != line.size())
        return false;
    return FlushFileBuffers(file) != 0;
}

bool RecordFile::reserve(std::size_t room)
{
    if (!is_open())
        return false;
    const HANDLE file = handle_of(handle);
    if (GetFileType(file) != FILE_TYPE_DISK)
        return true;
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
        return false;
    // The allocation is set through a handle that may write data; the appends
    // keep theirs, which may only append.
    const HANDLE allocating =
        ReOpenFile(file, FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (allocating == INVALID_HANDLE_VALUE)
        return room_is_free(file, room);
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = standard.EndOfFile.QuadPart + static_cast<LONGLONG>(room);
    // Never below what the file holds already: a smaller size would give back
    // an earlier reservation that other runs still count on.
    if (allocation.AllocationSize.QuadPart < standard.AllocationSize.QuadPart)
        allocation.AllocationSize = standard.AllocationSize;
    if (!SetFileInformationByHandle(allocating, FileAllocationInfo, &allocation, sizeof allocation)) {
        const DWORD error = GetLastError();
        CloseHandle(allocating);
        return !no_room(error) && room_is_free(file, room);
    }
    if (holder != closed)
        CloseHandle(handle_of(holder));
    holder = reinterpret_cast<std::intptr_t>(allocating);
    return true;
}

std::string host_name()
{
    std::array<char, MAX_COMPUTERNAME_LENGTH + 1> name{};
    DWORD length = name.size();
    if (!GetComputerNameA(name.data(), &length))
        return {};
    return std::string(name.data(), length);
}

}  // namespace platform
