#include "regularfile.h"

#include <windows.h>

#include <string>

namespace tambrel::audio {

std::unique_ptr<RegularFile> RegularFile::open(const char *path)
{
    const int chars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (chars <= 1)
        return nullptr;
    std::wstring widePath(static_cast<size_t>(chars), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, widePath.data(), chars);
    // Others may go on writing, renaming or deleting the file meanwhile, as on
    // POSIX systems.
    HANDLE file = CreateFileW(widePath.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    LARGE_INTEGER size;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size) || size.QuadPart < 0) {
        CloseHandle(file);
        return nullptr;
    }
    return std::unique_ptr<RegularFile>(
        new RegularFile(reinterpret_cast<intptr_t>(file), static_cast<uint64_t>(size.QuadPart)));
}

RegularFile::~RegularFile()
{
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Moves the file pointer and reads, rather than naming the offset in an
// OVERLAPPED: Wine answers a read that names one with a call to its server
// for the completion, dozens a second while sounds play.
int64_t RegularFile::readAt(void *buffer, size_t count, uint64_t offset)
{
    const auto handle = reinterpret_cast<HANDLE>(handle_);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD got = 0;
    const DWORD wanted = count > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(count);
    if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN))
        return -1;
    if (!ReadFile(handle, buffer, wanted, &got, nullptr))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return got;
}

} // namespace tambrel::audio
