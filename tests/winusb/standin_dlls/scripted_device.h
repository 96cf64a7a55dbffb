// The device that the stand-in DLLs present to flasher-winusb.exe under Wine,
// read from the environment, and the record they keep of every call:
//   FLASHER_STANDIN_DEVICES  instance IDs in enumeration order, split by '|'
//   FLASHER_STANDIN_INIT     "fail": WinUsb_Initialize refuses every handle
//   FLASHER_STANDIN_FAULT    "N:M": write N (from 0) fails having moved M bytes
//   FLASHER_STANDIN_RECORD   the file each call appends its line to
// Every line starts with the name of the DLL that wrote it, the mark that the
// stand-in, not Wine's own DLL, was loaded.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace scripted_device {

inline const char* variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Copies the `index`-th instance ID, from 0, into `id`; false past the last one.
inline bool device_id(DWORD index, char* id, std::size_t size)
{
    const char* at = variable("FLASHER_STANDIN_DEVICES");
    if (!*at)
        return false;
    for (DWORD i = 0; i < index; ++i) {
        at = std::strchr(at, '|');
        if (!at)
            return false;
        ++at;
    }
    const char* end = std::strchr(at, '|');
    const std::size_t length = end ? static_cast<std::size_t>(end - at) : std::strlen(at);
    if (length + 1 > size)
        return false;
    std::memcpy(id, at, length);
    id[length] = '\0';
    return true;
}

inline void note(const char* dll, const char* format, ...)
{
    std::FILE* file = std::fopen(variable("FLASHER_STANDIN_RECORD"), "ab");
    if (!file)
        return;
    std::fprintf(file, "%s ", dll);
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fputc('\n', file);
    std::fclose(file);
}

inline const char* null_or_set(const void* pointer) { return pointer ? "set" : "null"; }

} // namespace scripted_device
