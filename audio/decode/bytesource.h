// The one place sound files are read from: a regular file named by its UTF-8
// path (regularfile.h), or a copied memory block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tambrel::audio {

class RegularFile;

// Bytes of one file, or of a copied memory block, that a decoder reads.
// Not shared: one decoder owns it and uses it on one thread at a time.
class ByteSource
{
public:
    // Opens `path` (UTF-8) read-only; only regular files, never blocking on
    // pipes. `length` 0 means to the end of the file.
    static std::unique_ptr<ByteSource> openFile(const char *path, uint64_t offset, uint64_t length);
    static std::unique_ptr<ByteSource> fromMemory(const void *data, size_t size);
    ~ByteSource();
    ByteSource(const ByteSource &) = delete;
    ByteSource &operator=(const ByteSource &) = delete;

    int64_t size() const { return size_; }
    int64_t tell() const { return position_; }
    // lseek semantics within the selected bytes; -1 on a bad target.
    int64_t seek(int64_t offset, int whence);
    // Reads up to `count` bytes at the current position; 0 at the end, -1 on error.
    int64_t read(void *buffer, size_t count);

    // From now on only [begin, begin + length) of the selected bytes are
    // seen, as if they were the whole file; the position goes to their start.
    void narrow(int64_t begin, int64_t length);
    // Reads of the 4 bytes at `offset` give `value` (little-endian) instead:
    // a WAV data size that was never filled in.
    void patch(int64_t offset, uint32_t value);

private:
    ByteSource() = default;
    // Reads up to `count` bytes of the file at `position` of the selection.
    int64_t preadAt(void *buffer, size_t count, int64_t position);
    // Puts the patched bytes into what read() just copied from `start` on.
    void applyPatch(void *buffer, int64_t start) const;

    // Decoders ask for a few hundred bytes at a time; a file is read in
    // windows of this size instead, one system call each.
    static constexpr size_t kWindowBytes = 32 * 1024;

    std::unique_ptr<RegularFile> file_; // null for a memory block
    int64_t base_ = 0;
    int64_t size_ = 0;
    int64_t position_ = 0;
    std::vector<unsigned char> memory_; // the copied block, when not a file
    std::vector<unsigned char> window_; // bytes [windowStart_, +windowLength_)
    int64_t windowStart_ = 0;
    int64_t windowLength_ = 0;
    bool patched_ = false;
    int64_t patchAt_ = 0;
    unsigned char patch_[4] = {};
};

} // namespace tambrel::audio
