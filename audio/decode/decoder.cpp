#include "decoder.h"

#include <mpg123.h>
#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tambrel::audio {

std::unique_ptr<ByteSource> ByteSource::openFile(const char *path, uint64_t offset, uint64_t length)
{
    if (!path || !*path)
        return nullptr;
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        offset > static_cast<uint64_t>(info.st_size)) {
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<ByteSource> source(new ByteSource);
    source->fd_ = fd;
    source->base_ = static_cast<int64_t>(offset);
    const uint64_t available = static_cast<uint64_t>(info.st_size) - offset;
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

ByteSource::~ByteSource()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int64_t ByteSource::seek(int64_t offset, int whence)
{
    int64_t target = offset;
    if (whence == SEEK_CUR)
        target += position_;
    else if (whence == SEEK_END)
        target += size_;
    else if (whence != SEEK_SET)
        return -1;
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
    if (fd_ < 0) {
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
            const bool direct = wanted - done >= kWindowBytes;
            if (!direct)
                window_.resize(kWindowBytes);
            const int64_t got = direct ? preadAt(to, wanted - done, position_)
                                       : preadAt(window_.data(), kWindowBytes, position_);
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
    size_ = std::clamp<int64_t>(length, 0, size_ - begin);
    if (patched_)
        patchAt_ -= begin;
    position_ = 0;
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
    for (int i = 0; i < 4; ++i) {
        const int64_t at = patchAt_ + i;
        if (at >= 0 && at >= start && at < position_)
            static_cast<unsigned char *>(buffer)[at - start] = patch_[i];
    }
}

int64_t ByteSource::preadAt(void *buffer, size_t count, int64_t position)
{
    ssize_t got;
    do {
        got = ::pread(fd_, buffer, count, base_ + position);
    } while (got < 0 && errno == EINTR);
    return got;
}

namespace {

// Samples in the file's own rate and channel count.
class NativeReader
{
public:
    virtual ~NativeReader() = default;
    virtual unsigned rate() const = 0;
    virtual unsigned channels() const = 0;
    // The speaker of each channel (SF_CHANNEL_MAP_*), empty when the file
    // does not say.
    virtual std::vector<int> channelMap() const { return {}; }
    // Interleaved float frames; 0 at the end or on a decoding error.
    virtual size_t readFrames(float *out, size_t frames) = 0;
    virtual bool rewind() = 0;
};

sf_count_t sfLength(void *source)
{
    return static_cast<ByteSource *>(source)->size();
}

sf_count_t sfSeek(sf_count_t offset, int whence, void *source)
{
    return static_cast<ByteSource *>(source)->seek(offset, whence);
}

sf_count_t sfRead(void *buffer, sf_count_t count, void *source)
{
    const int64_t got = static_cast<ByteSource *>(source)->read(buffer, static_cast<size_t>(count));
    return got < 0 ? 0 : got;
}

sf_count_t sfWrite(const void *, sf_count_t, void *)
{
    return 0;
}

sf_count_t sfTell(void *source)
{
    return static_cast<ByteSource *>(source)->tell();
}

SF_VIRTUAL_IO sfIo = {&sfLength, &sfSeek, &sfRead, &sfWrite, &sfTell};

class SndfileReader : public NativeReader
{
public:
    // `sampleCount` (0: none) is the file's own count of samples: where the
    // codec pads the last block by at most `maxPadding` frames, decoding stops
    // there. A count further off is taken for a stale header and ignored.
    static std::unique_ptr<SndfileReader> open(std::unique_ptr<ByteSource> source,
                                               int64_t sampleCount, int64_t maxPadding)
    {
        std::unique_ptr<SndfileReader> reader(
            new SndfileReader(std::move(source), sampleCount, maxPadding));
        return reader->openFile() ? std::move(reader) : nullptr;
    }
    ~SndfileReader() override
    {
        if (file_)
            sf_close(file_);
    }
    unsigned rate() const override { return static_cast<unsigned>(info_.samplerate); }
    unsigned channels() const override { return static_cast<unsigned>(info_.channels); }
    std::vector<int> channelMap() const override
    {
        std::vector<int> map(static_cast<size_t>(info_.channels));
        if (!sf_command(file_, SFC_GET_CHANNEL_MAP_INFO, map.data(),
                        static_cast<int>(map.size() * sizeof(int))))
            map.clear();
        return map;
    }
    size_t readFrames(float *out, size_t frames) override
    {
        if (frameLimit_ > 0)
            frames = static_cast<size_t>(std::min<int64_t>(frames, frameLimit_ - delivered_));
        const sf_count_t got =
            frames > 0 ? sf_readf_float(file_, out, static_cast<sf_count_t>(frames)) : 0;
        if (got <= 0)
            return 0;
        delivered_ += got;
        return static_cast<size_t>(got);
    }
    bool rewind() override
    {
        sf_close(file_);
        file_ = nullptr;
        source_->seek(0, SEEK_SET);
        return openFile();
    }

private:
    SndfileReader(std::unique_ptr<ByteSource> source, int64_t sampleCount, int64_t maxPadding)
        : source_(std::move(source)), sampleCount_(sampleCount), maxPadding_(maxPadding)
    {}
    bool openFile()
    {
        delivered_ = 0;
        info_ = SF_INFO{};
        file_ = sf_open_virtual(&sfIo, SFM_READ, &info_, source_.get());
        if (!file_)
            return false;
        // MPEG data read through libsndfile stops at its guessed length and
        // talks on stderr; such data goes to MpegReader instead.
        if ((info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG || info_.channels < 1 ||
            info_.channels > 64 || info_.samplerate < 1000 || info_.samplerate > 768000) {
            sf_close(file_);
            file_ = nullptr;
            return false;
        }
        const bool padded = sampleCount_ > 0 && sampleCount_ < info_.frames &&
                            info_.frames - sampleCount_ <= maxPadding_;
        frameLimit_ = padded ? sampleCount_ : 0;
        return true;
    }

    std::unique_ptr<ByteSource> source_;
    SNDFILE *file_ = nullptr;
    SF_INFO info_{};
    int64_t sampleCount_;
    int64_t maxPadding_;
    int64_t frameLimit_ = 0; // 0: none
    int64_t delivered_ = 0;
};

mpg123_ssize_t mpegRead(void *source, void *buffer, size_t count)
{
    return static_cast<mpg123_ssize_t>(static_cast<ByteSource *>(source)->read(buffer, count));
}

off_t mpegSeek(void *source, off_t offset, int whence)
{
    return static_cast<off_t>(static_cast<ByteSource *>(source)->seek(offset, whence));
}

class MpegReader : public NativeReader
{
public:
    // `source` starts at the first frame.
    static std::unique_ptr<MpegReader> open(std::unique_ptr<ByteSource> source)
    {
        static std::once_flag initialised;
        std::call_once(initialised, [] { mpg123_init(); });
        std::unique_ptr<MpegReader> reader(new MpegReader(std::move(source)));
        return reader->openStream() ? std::move(reader) : nullptr;
    }
    ~MpegReader() override
    {
        if (handle_) {
            mpg123_close(handle_);
            mpg123_delete(handle_);
        }
    }
    unsigned rate() const override { return rate_; }
    unsigned channels() const override { return channels_; }
    size_t readFrames(float *out, size_t frames) override
    {
        if (ended_)
            return 0;
        const size_t frameBytes = channels_ * sizeof(float);
        auto *bytes = reinterpret_cast<unsigned char *>(out);
        size_t filled = 0;
        while (filled < frames * frameBytes) {
            size_t done = 0;
            const int status =
                mpg123_read(handle_, bytes + filled, frames * frameBytes - filled, &done);
            filled += done;
            // A change of format mid-file is treated as the end of the sound.
            if (status != MPG123_OK || done == 0) {
                ended_ = true;
                break;
            }
        }
        return filled / frameBytes;
    }
    bool rewind() override
    {
        ended_ = false;
        return mpg123_seek(handle_, 0, SEEK_SET) == 0;
    }

private:
    explicit MpegReader(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}
    bool openStream()
    {
        int error = MPG123_OK;
        handle_ = mpg123_new(nullptr, &error);
        if (!handle_)
            return false;
        // Quiet: its notes about bad data would otherwise land on stderr.
        mpg123_param(handle_, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_GAPLESS,
                     0.0);
        mpg123_param(handle_, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0.0);
        if (mpg123_replace_reader_handle(handle_, &mpegRead, &mpegSeek, nullptr) != MPG123_OK ||
            mpg123_open_handle(handle_, source_.get()) != MPG123_OK)
            return false;
        long rate = 0;
        int channels = 0;
        int encoding = 0;
        if (mpg123_getformat(handle_, &rate, &channels, &encoding) != MPG123_OK ||
            encoding != MPG123_ENC_FLOAT_32 || rate < 1000 || channels < 1 || channels > 2)
            return false;
        // Float output at any rate, so that no frame lacks an output format
        // (libmpg123 reports that on stderr even when quiet); a change of
        // format mid-file ends the sound.
        mpg123_format_none(handle_);
        const long *rates = nullptr;
        size_t count = 0;
        mpg123_rates(&rates, &count);
        for (size_t i = 0; i < count; ++i)
            mpg123_format(handle_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
        rate_ = static_cast<unsigned>(rate);
        channels_ = static_cast<unsigned>(channels);
        return true;
    }

    std::unique_ptr<ByteSource> source_;
    mpg123_handle *handle_ = nullptr;
    unsigned rate_ = 0;
    unsigned channels_ = 0;
    bool ended_ = false;
};

// Largest MPEG audio frame: layer II at 384 kbit/s and 32 kHz, with padding.
constexpr unsigned kMaxMpegFrameBytes = 1729;

// Bytes of one MPEG audio frame starting with header `h`, or 0 if `h` is none.
unsigned mpegFrameBytes(uint32_t h)
{
    static const unsigned short kbps[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static const unsigned rates[3] = {44100, 48000, 32000};
    if ((h >> 21) != 0x7ff)
        return 0;
    const unsigned version = (h >> 19) & 3; // 0: 2.5, 2: 2, 3: 1
    const unsigned layerBits = (h >> 17) & 3;
    const unsigned rateIndex = (h >> 12) & 15;
    const unsigned freqIndex = (h >> 10) & 3;
    if (version == 1 || layerBits == 0 || rateIndex == 0 || rateIndex == 15 || freqIndex == 3)
        return 0;
    const unsigned layer = 4 - layerBits; // 1..3
    const bool mpeg1 = version == 3;
    const unsigned rate = rates[freqIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const unsigned bitrate = kbps[mpeg1 ? 0 : 1][layer - 1][rateIndex] * 1000u;
    const unsigned padding = (h >> 9) & 1;
    if (layer == 1)
        return (12 * bitrate / rate + padding) * 4;
    if (layer == 3 && !mpeg1)
        return 72 * bitrate / rate + padding;
    return 144 * bitrate / rate + padding;
}

// Frames of one stream share version, layer and sampling rate.
bool sameStream(uint32_t a, uint32_t b)
{
    return ((a ^ b) & 0xfffe0c00) == 0;
}

uint32_t bigEndian32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint32_t littleEndian32(const unsigned char *p)
{
    return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

unsigned littleEndian16(const unsigned char *p)
{
    return unsigned(p[0]) | (unsigned(p[1]) << 8);
}

// Reads exactly `count` bytes at `offset`; false if the data is shorter.
bool readAt(ByteSource &source, int64_t offset, void *buffer, size_t count)
{
    return source.seek(offset, SEEK_SET) >= 0 &&
           source.read(buffer, count) == static_cast<int64_t>(count);
}

// Where MPEG audio data is searched for a first frame: web downloads and tag
// editors leave a few KiB before it, and random bytes must still be refused
// without reading the whole file.
constexpr int64_t kResyncWindow = 256 * 1024;

// Offset of the first MPEG audio frame in [start, end), or -1. A frame right
// at `start` needs a second one behind it (or to end the data); one found
// further on needs two behind it, or to be followed by frames up to the end,
// so that bytes that merely look like a header are not taken for sound.
int64_t findMpegStart(ByteSource &source, int64_t start, int64_t end)
{
    unsigned char head[4];
    if (!readAt(source, start, head, 4))
        return -1;
    const unsigned first = mpegFrameBytes(bigEndian32(head));
    if (first >= 4 && start + first <= end) {
        unsigned char next[4];
        if (start + first == end ||
            (start + first + 4 <= end && readAt(source, start + first, next, 4) &&
             mpegFrameBytes(bigEndian32(next)) != 0 &&
             sameStream(bigEndian32(next), bigEndian32(head))))
            return start;
    }
    const int64_t scanned = std::min(end - start, kResyncWindow);
    const int64_t buffered = std::min(end - start, scanned + 3 * kMaxMpegFrameBytes + 4);
    std::vector<unsigned char> bytes(static_cast<size_t>(buffered));
    if (!readAt(source, start, bytes.data(), bytes.size()))
        return -1;
    for (int64_t at = 0; at + 4 <= scanned; ++at) {
        if (bytes[at] != 0xff || (bytes[at + 1] & 0xe0) != 0xe0)
            continue;
        const uint32_t header = bigEndian32(&bytes[at]);
        int64_t frame = at;
        int found = 0;
        while (found < 3 && frame + 4 <= buffered) {
            const uint32_t h = bigEndian32(&bytes[frame]);
            const unsigned length = mpegFrameBytes(h);
            if (length < 4 || !sameStream(h, header))
                break;
            ++found;
            frame += length;
        }
        if (found == 3 || (found == 2 && start + frame == end))
            return start + at;
    }
    return -1;
}

// Bytes of the ID3v2 tag at `offset`, 0 if there is none.
int64_t id3v2Bytes(ByteSource &source, int64_t offset)
{
    unsigned char tag[10];
    if (!readAt(source, offset, tag, sizeof tag) || std::memcmp(tag, "ID3", 3) != 0 ||
        ((tag[6] | tag[7] | tag[8] | tag[9]) & 0x80))
        return 0;
    const int64_t body = (int64_t(tag[6]) << 21) | (int64_t(tag[7]) << 14) |
                         (int64_t(tag[8]) << 7) | int64_t(tag[9]);
    const bool footer = tag[5] & 0x10;
    return 10 + body + (footer ? 10 : 0);
}

enum class Kind
{
    Unknown,
    Container, // libsndfile's
    Mpeg
};

// What a file holds and which of its bytes the reader is to see.
struct Layout
{
    Kind kind = Kind::Unknown;
    int64_t begin = 0;
    int64_t length = 0;
    int64_t dataSizeAt = -1; // a WAV data size to replace with `dataSize`
    uint32_t dataSize = 0;
    int64_t sampleCount = 0; // the WAV's own (`fact`), 0 when none applies
    int64_t maxPadding = 0;  // frames a codec's last block may add to it
};

Layout mpegLayout(ByteSource &source, int64_t start, int64_t end)
{
    Layout layout;
    const int64_t frame = findMpegStart(source, start, end);
    if (frame >= 0) {
        layout.kind = Kind::Mpeg;
        layout.begin = frame;
        layout.length = end - frame;
    }
    return layout;
}

constexpr unsigned kWavePcm = 0x0001;
constexpr unsigned kWaveFloat = 0x0003;
constexpr unsigned kWaveMpeg = 0x0050;
constexpr unsigned kWaveMpegLayer3 = 0x0055;
constexpr unsigned kWaveExtensible = 0xfffe;

// A RIFF WAVE file's chunks up to its data: MPEG audio inside goes to
// libmpg123; for libsndfile, a data size that was never filled in (0, all
// ones, or past the end) becomes "to the end of the file", and a codec's
// padding is cut at the file's own sample count (`fact`).
Layout wavLayout(ByteSource &source)
{
    Layout layout;
    layout.kind = Kind::Container;
    layout.length = source.size();
    unsigned tag = 0;
    unsigned blockAlign = 0;
    int64_t factFrames = 0;
    int64_t offset = 12;
    // Chunks are skipped by their sizes; a bounded count keeps a hostile file
    // from making this long.
    for (int chunk = 0; chunk < 64 && offset + 8 <= source.size(); ++chunk) {
        unsigned char header[8];
        if (!readAt(source, offset, header, sizeof header))
            break;
        const uint32_t size = littleEndian32(header + 4);
        const int64_t body = offset + 8;
        if (std::memcmp(header, "fmt ", 4) == 0 && size >= 16) {
            unsigned char format[26] = {};
            if (!readAt(source, body, format, std::min<size_t>(size, sizeof format)))
                break;
            tag = littleEndian16(format);
            blockAlign = littleEndian16(format + 12);
            if (tag == kWaveExtensible && size >= 26)
                tag = littleEndian16(format + 24);
        } else if (std::memcmp(header, "fact", 4) == 0 && size >= 4) {
            unsigned char count[4];
            if (readAt(source, body, count, sizeof count))
                factFrames = littleEndian32(count);
        } else if (std::memcmp(header, "data", 4) == 0) {
            int64_t length = size;
            if (size == 0 || size == 0xffffffffu || body + length > source.size()) {
                length = std::min<int64_t>(source.size() - body, 0xfffffffe);
                if (blockAlign > 1)
                    length -= length % blockAlign;
                layout.dataSizeAt = offset + 4;
                layout.dataSize = static_cast<uint32_t>(length);
            }
            if (tag == kWaveMpeg || tag == kWaveMpegLayer3)
                return mpegLayout(source, body, body + length);
            if (tag != kWavePcm && tag != kWaveFloat)
                layout.sampleCount = factFrames;
            // No codec packs more than 8 frames in a byte (GSM 6.10: 320 in 65).
            layout.maxPadding = 8 * int64_t(blockAlign);
            return layout;
        }
        offset = body + size + (size & 1);
    }
    return layout;
}

// Recognises the data by content. MPEG audio needs frames in a row, so
// random bytes are not taken for sound.
Layout examine(ByteSource &source)
{
    unsigned char head[12] = {};
    const bool whole = readAt(source, 0, head, sizeof head);
    if (whole && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0)
        return wavLayout(source);
    static const char *const containers[] = {"RIFF", "RIFX", "RF64", "FORM",
                                             "fLaC", "OggS", ".snd", "caff"};
    for (const char *magic : containers) {
        if (whole && std::memcmp(head, magic, 4) == 0) {
            Layout layout;
            layout.kind = Kind::Container;
            layout.length = source.size();
            return layout;
        }
    }
    // Tag editors sometimes write a second tag before the first.
    int64_t start = 0;
    for (int tags = 0; tags < 4; ++tags) {
        const int64_t tag = id3v2Bytes(source, start);
        if (tag == 0)
            break;
        start += tag;
    }
    if (start >= source.size())
        return Layout{};
    return mpegLayout(source, start, source.size());
}

class ConvertingDecoder : public Decoder
{
public:
    ConvertingDecoder(std::unique_ptr<NativeReader> reader, unsigned outputRate)
        : reader_(std::move(reader))
    {
        if (reader_->channels() > 2) {
            native_.resize(kChunk * reader_->channels());
            setDownmix(reader_->channelMap());
        }
        if (reader_->rate() != outputRate) {
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
            soxr_error_t error = nullptr;
            resampler_ =
                soxr_create(reader_->rate(), outputRate, 2, &error, &io, &quality, nullptr);
            if (error)
                resampler_ = nullptr;
            stereo_.resize(kChunk * 2);
        }
        valid_ = reader_->rate() == outputRate || resampler_;
    }
    ~ConvertingDecoder() override
    {
        if (resampler_)
            soxr_delete(resampler_);
    }
    bool valid() const { return valid_; }

    size_t read(float *out, size_t frames) override
    {
        if (!resampler_)
            return readStereo(out, frames);
        size_t produced = 0;
        while (produced < frames && !drained_) {
            if (pendingUsed_ == pending_ && !inputEnded_) {
                pending_ = readStereo(stereo_.data(), kChunk);
                pendingUsed_ = 0;
                inputEnded_ = pending_ == 0;
            }
            size_t used = 0;
            size_t made = 0;
            const bool flushing = pendingUsed_ == pending_ && inputEnded_;
            const soxr_error_t error = soxr_process(
                resampler_, flushing ? nullptr : stereo_.data() + 2 * pendingUsed_,
                pending_ - pendingUsed_, &used, out + 2 * produced, frames - produced, &made);
            if (error) {
                drained_ = true;
                break;
            }
            pendingUsed_ += used;
            produced += made;
            if (flushing && made == 0)
                drained_ = true;
        }
        return produced;
    }

    bool rewind() override
    {
        if (!reader_->rewind())
            return false;
        if (resampler_)
            soxr_clear(resampler_);
        pending_ = pendingUsed_ = 0;
        inputEnded_ = drained_ = false;
        return true;
    }

private:
    static constexpr size_t kChunk = 2048;

    // The usual fold of surround sound into stereo: front left and right as
    // they are, centre and surrounds at -3 dB, centres behind or above at
    // -6 dB on both sides, LFE left out. Without a map from the file, the
    // channels are taken in the WAVE order (FL FR FC LFE BL BR FLC FRC BC SL
    // SR), which 5.1 files of every common container share.
    void setDownmix(std::vector<int> map)
    {
        static const int waveOrder[] = {SF_CHANNEL_MAP_FRONT_LEFT,
                                        SF_CHANNEL_MAP_FRONT_RIGHT,
                                        SF_CHANNEL_MAP_FRONT_CENTER,
                                        SF_CHANNEL_MAP_LFE,
                                        SF_CHANNEL_MAP_REAR_LEFT,
                                        SF_CHANNEL_MAP_REAR_RIGHT,
                                        SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER,
                                        SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER,
                                        SF_CHANNEL_MAP_REAR_CENTER,
                                        SF_CHANNEL_MAP_SIDE_LEFT,
                                        SF_CHANNEL_MAP_SIDE_RIGHT,
                                        SF_CHANNEL_MAP_TOP_CENTER,
                                        SF_CHANNEL_MAP_TOP_FRONT_LEFT,
                                        SF_CHANNEL_MAP_TOP_FRONT_CENTER,
                                        SF_CHANNEL_MAP_TOP_FRONT_RIGHT,
                                        SF_CHANNEL_MAP_TOP_REAR_LEFT,
                                        SF_CHANNEL_MAP_TOP_REAR_CENTER,
                                        SF_CHANNEL_MAP_TOP_REAR_RIGHT};
        const size_t channels = reader_->channels();
        const bool usable =
            map.size() == channels && std::none_of(map.begin(), map.end(), [](int position) {
                return position == SF_CHANNEL_MAP_INVALID ||
                       position >= SF_CHANNEL_MAP_AMBISONIC_B_W;
            });
        if (!usable) {
            map.assign(channels, SF_CHANNEL_MAP_INVALID);
            for (size_t c = 0; c < channels && c < std::size(waveOrder); ++c)
                map[c] = waveOrder[c];
        }
        constexpr float kMinus3dB = 0.70710678f;
        constexpr float kMinus6dB = 0.5f;
        leftGain_.assign(channels, 0.0f);
        rightGain_.assign(channels, 0.0f);
        for (size_t c = 0; c < channels; ++c) {
            switch (map[c]) {
            case SF_CHANNEL_MAP_LEFT:
            case SF_CHANNEL_MAP_FRONT_LEFT:
            case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER:
                leftGain_[c] = 1.0f;
                break;
            case SF_CHANNEL_MAP_RIGHT:
            case SF_CHANNEL_MAP_FRONT_RIGHT:
            case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER:
                rightGain_[c] = 1.0f;
                break;
            case SF_CHANNEL_MAP_MONO:
            case SF_CHANNEL_MAP_CENTER:
            case SF_CHANNEL_MAP_FRONT_CENTER:
                leftGain_[c] = rightGain_[c] = kMinus3dB;
                break;
            case SF_CHANNEL_MAP_REAR_LEFT:
            case SF_CHANNEL_MAP_SIDE_LEFT:
            case SF_CHANNEL_MAP_TOP_FRONT_LEFT:
            case SF_CHANNEL_MAP_TOP_REAR_LEFT:
                leftGain_[c] = kMinus3dB;
                break;
            case SF_CHANNEL_MAP_REAR_RIGHT:
            case SF_CHANNEL_MAP_SIDE_RIGHT:
            case SF_CHANNEL_MAP_TOP_FRONT_RIGHT:
            case SF_CHANNEL_MAP_TOP_REAR_RIGHT:
                rightGain_[c] = kMinus3dB;
                break;
            case SF_CHANNEL_MAP_REAR_CENTER:
            case SF_CHANNEL_MAP_TOP_CENTER:
            case SF_CHANNEL_MAP_TOP_FRONT_CENTER:
            case SF_CHANNEL_MAP_TOP_REAR_CENTER:
                leftGain_[c] = rightGain_[c] = kMinus6dB;
                break;
            default: // LFE, and channels past the known positions
                break;
            }
        }
    }

    // File frames turned into stereo: mono goes to both sides, more than two
    // channels are folded down. Mono and stereo are decoded in place in `out`.
    size_t readStereo(float *out, size_t frames)
    {
        const unsigned channels = reader_->channels();
        if (channels == 2)
            return reader_->readFrames(out, frames);
        if (channels == 1) {
            const size_t got = reader_->readFrames(out, frames);
            // Backwards, so no sample is overwritten before it is copied.
            for (size_t i = got; i-- > 0;)
                out[2 * i] = out[2 * i + 1] = out[i];
            return got;
        }
        size_t total = 0;
        while (total < frames) {
            const size_t want = std::min(frames - total, kChunk);
            const size_t got = reader_->readFrames(native_.data(), want);
            for (size_t i = 0; i < got; ++i) {
                const float *frame = native_.data() + i * channels;
                float left = 0.0f;
                float right = 0.0f;
                for (unsigned c = 0; c < channels; ++c) {
                    left += leftGain_[c] * frame[c];
                    right += rightGain_[c] * frame[c];
                }
                out[2 * (total + i)] = left;
                out[2 * (total + i) + 1] = right;
            }
            total += got;
            if (got < want)
                break;
        }
        return total;
    }

    std::unique_ptr<NativeReader> reader_;
    soxr_t resampler_ = nullptr;
    bool valid_ = false;
    std::vector<float> native_;    // files of more than two channels
    std::vector<float> leftGain_;  // per file channel, for those files
    std::vector<float> rightGain_; // likewise
    std::vector<float> stereo_;    // input to the resampler
    size_t pending_ = 0;           // frames in stereo_
    size_t pendingUsed_ = 0;       // of which the resampler has taken
    bool inputEnded_ = false;
    bool drained_ = false;
};

} // namespace

std::unique_ptr<Decoder> Decoder::open(std::unique_ptr<ByteSource> source, unsigned outputRate)
{
    if (!source || source->size() == 0)
        return nullptr;
    const Layout layout = examine(*source);
    if (layout.kind == Kind::Unknown)
        return nullptr;
    if (layout.dataSizeAt >= 0)
        source->patch(layout.dataSizeAt, layout.dataSize);
    source->narrow(layout.begin, layout.length);
    std::unique_ptr<NativeReader> reader;
    if (layout.kind == Kind::Mpeg)
        reader = MpegReader::open(std::move(source));
    else
        reader = SndfileReader::open(std::move(source), layout.sampleCount, layout.maxPadding);
    if (!reader)
        return nullptr;
    auto decoder = std::make_unique<ConvertingDecoder>(std::move(reader), outputRate);
    if (!decoder->valid())
        return nullptr;
    return decoder;
}

} // namespace tambrel::audio
