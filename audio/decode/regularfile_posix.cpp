/*
 * Holds one descriptor per object from open() to the destructor and reads with pread, which leaves
 * the descriptor's own offset alone.
 */
#include "regularfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tambrel::audio {

std::unique_ptr<RegularFile> RegularFile::open(const char *path)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat info;
    // Checking the descriptor rather than the path ensures the file examined is the one opened.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<RegularFile>(new RegularFile(fd, static_cast<uint64_t>(info.st_size)));
}

RegularFile::~RegularFile()
{
    ::close(static_cast<int>(handle_));
}

int64_t RegularFile::readAt(void *buffer, size_t count, uint64_t offset)
{
    ssize_t got;
    // A signal can interrupt the read before any byte arrives; that is retried, not reported.
    do {
        got = ::pread(static_cast<int>(handle_), buffer, count, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return got;
}

} // namespace tambrel::audio
