/*
 * Serves a decoder bytes from a selected range of a file or from a copied block, through one
 * cursor. Positions are relative to the selection; base_ is added only where the underlying bytes
 * are fetched. Small file reads go through a cached window, which narrow() discards, and large
 * ones bypass it. Patched bytes are laid over each result afterwards, so the stored data stays
 * unchanged.
 */
#include "bytesource.h"

#include "regularfile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tambrel::audio {

std::unique_ptr<ByteSource> ByteSource::openFile(const char *path, uint64_t offset, uint64_t length)
{
    if (!path || !*path)
        return nullptr;
    std::unique_ptr<RegularFile> file = RegularFile::open(path);
    // An offset equal to the file size gives an empty source; a larger one would make the unsigned
    // subtraction below wrap.
    if (!file || offset > file->size())
        return nullptr;
    std::unique_ptr<ByteSource> source(new ByteSource);
    source->base_ = static_cast<int64_t>(offset);
    const uint64_t available = file->size() - offset;
    source->file_ = std::move(file);
    source->size_ = static_cast<int64_t>(length == 0 || length > available ? available : length);
    return source;
}

std::unique_ptr<ByteSource> ByteSource::fromMemory(const void *data, size_t size)
{
    if (!data || size == 0)
        return nullptr;
    std::unique_ptr<ByteSource> source(new ByteSource);
    const auto *bytes = static_cast<const unsigned char *>(data);
    source->memory_.assign(bytes, bytes + size);
    source->size_ = static_cast<int64_t>(size);
    return source;
}

ByteSource::~ByteSource() = default;

int64_t ByteSource::seek(int64_t offset, int whence)
{
    int64_t target = offset;
    if (whence == SEEK_CUR)
        target += position_;
    else if (whence == SEEK_END)
        target += size_;
    else if (whence != SEEK_SET)
        return -1;
    // The end itself is a valid target, where read() returns 0; a refused seek leaves the position
    // alone.
    if (target < 0 || target > size_)
        return -1;
    position_ = target;
    return position_;
}

int64_t ByteSource::read(void *buffer, size_t count)
{
    const int64_t left = size_ - position_;
    if (left <= 0 || count == 0)
        return 0;
    const size_t wanted = static_cast<size_t>(left) < count ? static_cast<size_t>(left) : count;
    const int64_t start = position_;
    if (!file_) {
        std::memcpy(buffer, memory_.data() + base_ + position_, wanted);
        position_ += static_cast<int64_t>(wanted);
        applyPatch(buffer, start);
        return static_cast<int64_t>(wanted);
    }
    // Readers take a short count for the end of the data, so the whole request
    // is served, across windows if need be.
    size_t done = 0;
    while (done < wanted) {
        auto *to = static_cast<unsigned char *>(buffer) + done;
        if (position_ < windowStart_ || position_ >= windowStart_ + windowLength_) {
            // A remainder of at least a whole window goes straight into the caller's buffer,
            // saving a copy, and leaves the cached window as it was.
            const bool direct = wanted - done >= kWindowBytes;
            if (!direct)
                window_.resize(kWindowBytes);
            const int64_t got = direct ? preadAt(to, wanted - done, position_)
                                       : preadAt(window_.data(), kWindowBytes, position_);
            // Once some bytes are delivered, an error only shortens the count, since position_ has
            // already moved past them.
            if (got < 0 && done == 0)
                return -1;
            if (got < 0)
                break;
            if (got == 0)
                break;
            if (direct) {
                position_ += got;
                done += static_cast<size_t>(got);
                continue;
            }
            windowStart_ = position_;
            windowLength_ = got;
        }
        const int64_t offset = position_ - windowStart_;
        const size_t copied = std::min(wanted - done, static_cast<size_t>(windowLength_ - offset));
        std::memcpy(to, window_.data() + offset, copied);
        position_ += static_cast<int64_t>(copied);
        done += copied;
    }
    applyPatch(buffer, start);
    return static_cast<int64_t>(done);
}

void ByteSource::narrow(int64_t begin, int64_t length)
{
    begin = std::clamp<int64_t>(begin, 0, size_);
    base_ += begin;
    // With 1000 bytes selected, narrow(44, 2000) leaves 956, and a patch at 40 moves to -4, out of
    // reach.
    size_ = std::clamp<int64_t>(length, 0, size_ - begin);
    if (patched_)
        patchAt_ -= begin;
    position_ = 0;
    // The window is indexed by positions in the old selection, so keeping it would yield wrong
    // bytes under the new base_.
    windowStart_ = 0;
    windowLength_ = 0;
}

void ByteSource::patch(int64_t offset, uint32_t value)
{
    patched_ = true;
    patchAt_ = offset;
    for (int i = 0; i < 4; ++i)
        patch_[i] = static_cast<unsigned char>(value >> (8 * i));
}

void ByteSource::applyPatch(void *buffer, int64_t start) const
{
    if (!patched_)
        return;
    // A read may cover part of the patch: with it at 40 and a read from 42, patch_[2] and
    // patch_[3] land in buffer[0] and buffer[1]. position_ must already be past the copied bytes.
    for (int i = 0; i < 4; ++i) {
        const int64_t at = patchAt_ + i;
        if (at >= 0 && at >= start && at < position_)
            static_cast<unsigned char *>(buffer)[at - start] = patch_[i];
    }
}

int64_t ByteSource::preadAt(void *buffer, size_t count, int64_t position)
{
    return file_->readAt(buffer, count, static_cast<uint64_t>(base_ + position));
}

} // namespace tambrel::audio
