// A regular file opened read-only by its UTF-8 path and read at offsets. The
// one place audio/ meets the file system; one file per system implements it
// (regularfile_posix.cpp, regularfile_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tambrel::audio {

class RegularFile
{
public:
    // Null unless `path` (UTF-8) names a regular file that may be read.
    // Never blocks on a pipe or device.
    static std::unique_ptr<RegularFile> open(const char *path);
    ~RegularFile();
    RegularFile(const RegularFile &) = delete;
    RegularFile &operator=(const RegularFile &) = delete;

    uint64_t size() const { return size_; }
    // Reads up to `count` bytes at `offset`; 0 at the end, -1 on error.
    int64_t readAt(void *buffer, size_t count, uint64_t offset);

private:
    RegularFile(intptr_t handle, uint64_t size) : handle_(handle), size_(size) {}

    intptr_t handle_; // the system's: a descriptor or a HANDLE
    uint64_t size_;
};

} // namespace tambrel::audio
