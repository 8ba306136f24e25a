/*
 * Reads a sound from a file or from memory and delivers it as stereo float frames at the output
 * rate. ByteSource presents a byte range with its own position, and libsndfile and libmpg123 read
 * it through callbacks. Decoder::open() sniffs the first bytes, gives the source to the matching
 * reader and wraps that in a ConvertingDecoder, which makes stereo first and resamples after.
 * Ownership moves down this chain, so a failure at any step frees what was built and returns null.
 * Sniffing and the readers share the source's one position, which is why it is put back to 0
 * before a reader opens it.
 */
#include "decoder.h"

#include <mpg123.h>
#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
    // Checked on the open descriptor, so the file examined is the one that will be read. An offset
    // equal to the file size passes and gives an empty source, which Decoder::open() refuses.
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
    // A length of 0 means up to the end of the file, and a longer one is cut there. In a file of
    // 1000 bytes with offset 200, lengths 0 and 900 both give 800, and 300 gives 300.
    source->size_ = static_cast<int64_t>(length == 0 || length > available ? available : length);
    return source;
}

std::unique_ptr<ByteSource> ByteSource::fromMemory(const void *data, size_t size)
{
    if (!data || size == 0)
        return nullptr;
    std::unique_ptr<ByteSource> source(new ByteSource);
    const auto *bytes = static_cast<const unsigned char *>(data);
    // The bytes are copied, so the caller may free its buffer once this returns.
    source->memory_.assign(bytes, bytes + size);
    source->size_ = static_cast<int64_t>(size);
    return source;
}

ByteSource::~ByteSource()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Positions count from the start of the range, not of the file. The end itself is a valid target,
// where read() returns 0; anything outside returns -1 and leaves the position as it was. With a
// size of 100, seek(-4, SEEK_END) goes to 96.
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

// Returns the bytes delivered, 0 at the end, or -1 if nothing could be read because of an error.
// File data goes through a window kept between calls, so the many small reads of a header parser
// do not each cost a system call.
int64_t ByteSource::read(void *buffer, size_t count)
{
    const int64_t left = size_ - position_;
    if (left <= 0 || count == 0)
        return 0;
    // Limits the request to this source's range. The window may hold file bytes beyond that range,
    // and this keeps them from being delivered.
    const size_t wanted = static_cast<size_t>(left) < count ? static_cast<size_t>(left) : count;
    if (fd_ < 0) {
        std::memcpy(buffer, memory_.data() + position_, wanted);
        position_ += static_cast<int64_t>(wanted);
        return static_cast<int64_t>(wanted);
    }
    // Readers take a short count for the end of the data, so the whole request
    // is served, across windows if need be.
    size_t done = 0;
    while (done < wanted) {
        auto *to = static_cast<unsigned char *>(buffer) + done;
        // The window is described by positions in the source, so it stays usable after a seek that
        // lands inside it.
        if (position_ < windowStart_ || position_ >= windowStart_ + windowLength_) {
            // A request of at least a whole window goes straight into the caller's buffer, which
            // saves a copy and leaves the old window valid.
            const bool direct = wanted - done >= kWindowBytes;
            if (!direct)
                window_.resize(kWindowBytes);
            const int64_t got = direct ? preadAt(to, wanted - done, position_)
                                       : preadAt(window_.data(), kWindowBytes, position_);
            // Bytes already copied are reported first; the position stands right behind them, so
            // the next call tries the failing spot again.
            if (got < 0)
                return done > 0 ? static_cast<int64_t>(done) : -1;
            // The file has become shorter than it was when opened, so the count is short after
            // all.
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
        // With a window of 500 bytes at 1000 and the position at 1400, a request for 300 copies
        // 100 from offset 400, and the next pass refills from 1500.
        const int64_t offset = position_ - windowStart_;
        const size_t copied = std::min(wanted - done, static_cast<size_t>(windowLength_ - offset));
        std::memcpy(to, window_.data() + offset, copied);
        position_ += static_cast<int64_t>(copied);
        done += copied;
    }
    return static_cast<int64_t>(done);
}

// Reads at an absolute place without using the descriptor's own file offset, so position_ is the
// only position to keep. A call interrupted by a signal is repeated; a short count is left to
// read() to continue.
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
    // Interleaved float frames; 0 at the end or on a decoding error.
    virtual size_t readFrames(float *out, size_t frames) = 0;
    virtual bool rewind() = 0;
};

// This is the length of the source's range, so a sound embedded in a larger file looks like a file
// of its own.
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
    // libsndfile expects a byte count, so an error becomes the end of the data.
    return got < 0 ? 0 : got;
}

sf_count_t sfWrite(const void *, sf_count_t, void *)
{
    // The table needs an entry here, but files are opened with SFM_READ.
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
    static std::unique_ptr<SndfileReader> open(std::unique_ptr<ByteSource> source)
    {
        std::unique_ptr<SndfileReader> reader(new SndfileReader(std::move(source)));
        return reader->openFile() ? std::move(reader) : nullptr;
    }
    ~SndfileReader() override
    {
        if (file_)
            sf_close(file_);
    }
    unsigned rate() const override { return static_cast<unsigned>(info_.samplerate); }
    unsigned channels() const override { return static_cast<unsigned>(info_.channels); }
    size_t readFrames(float *out, size_t frames) override
    {
        const sf_count_t got = sf_readf_float(file_, out, static_cast<sf_count_t>(frames));
        return got > 0 ? static_cast<size_t>(got) : 0;
    }
    bool rewind() override
    {
        // Starts over from byte 0 with a fresh handle; a false result leaves the reader without an
        // open file.
        sf_close(file_);
        file_ = nullptr;
        source_->seek(0, SEEK_SET);
        return openFile();
    }

private:
    explicit SndfileReader(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}
    bool openFile()
    {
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
        return true;
    }

    std::unique_ptr<ByteSource> source_;
    SNDFILE *file_ = nullptr;
    SF_INFO info_{};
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
    static std::unique_ptr<MpegReader> open(std::unique_ptr<ByteSource> source)
    {
        static std::once_flag initialised;
        // Runs once per process, even when several threads open their first sound at the same
        // time.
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
            // The last samples can come together with an end status, so they are counted before
            // the loop stops.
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
        // libmpg123 must not change the sampling rate by itself, or rate_ would no longer describe
        // the samples.
        mpg123_param(handle_, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0.0);
        if (mpg123_replace_reader_handle(handle_, &mpegRead, &mpegSeek, nullptr) != MPG123_OK ||
            mpg123_open_handle(handle_, source_.get()) != MPG123_OK)
            return false;
        long rate = 0;
        int channels = 0;
        int encoding = 0;
        // Settles the rate and channel count before the first readFrames(), since the converter
        // sizes its buffers and resampler from them.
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

    // libmpg123 holds a raw pointer to this source, so it has to live until the destructor has
    // closed the handle.
    std::unique_ptr<ByteSource> source_;
    mpg123_handle *handle_ = nullptr;
    unsigned rate_ = 0;
    unsigned channels_ = 0;
    bool ended_ = false;
};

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
    // A header starts with eleven set bits.
    if ((h >> 21) != 0x7ff)
        return 0;
    const unsigned version = (h >> 19) & 3; // 0: 2.5, 2: 2, 3: 1
    const unsigned layerBits = (h >> 17) & 3;
    const unsigned rateIndex = (h >> 12) & 15;
    const unsigned freqIndex = (h >> 10) & 3;
    // These are reserved or invalid values, plus rate index 0, which names no bitrate and so gives
    // no length to compute.
    if (version == 1 || layerBits == 0 || rateIndex == 0 || rateIndex == 15 || freqIndex == 3)
        return 0;
    const unsigned layer = 4 - layerBits; // 1..3
    const bool mpeg1 = version == 3;
    // MPEG 2 halves the table's rates and MPEG 2.5 quarters them: 44100 becomes 22050 or 11025.
    const unsigned rate = rates[freqIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const unsigned bitrate = kbps[mpeg1 ? 0 : 1][layer - 1][rateIndex] * 1000u;
    const unsigned padding = (h >> 9) & 1;
    if (layer == 1)
        return (12 * bitrate / rate + padding) * 4;
    if (layer == 3 && !mpeg1)
        return 72 * bitrate / rate + padding;
    // Header 0xfffb9000 is MPEG 1 layer III, 128 kbit/s, 44100 Hz, unpadded: 144 * 128000 / 44100
    // rounds down to 417 bytes. With the padding bit, 0xfffb9200, it is 418.
    return 144 * bitrate / rate + padding;
}

uint32_t bigEndian32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

enum class Kind
{
    Unknown,
    Container,
    Mpeg
};

// Recognises the data from its first bytes. MPEG audio needs an ID3 tag or two
// frames in a row, so random bytes are not taken for sound.
Kind sniff(ByteSource &source)
{
    unsigned char head[12] = {};
    source.seek(0, SEEK_SET);
    const int64_t got = source.read(head, sizeof head);
    Kind kind = Kind::Unknown;
    static const char *const containers[] = {"RIFF", "RIFX", "RF64", "FORM",
                                             "fLaC", "OggS", ".snd", "caff"};
    for (const char *magic : containers) {
        if (got >= 12 && std::memcmp(head, magic, 4) == 0)
            kind = Kind::Container;
    }
    // Ten bytes are the size of an ID3v2 header. The tag alone decides here; whether sound follows
    // it is left to libmpg123.
    if (got >= 10 && std::memcmp(head, "ID3", 3) == 0)
        kind = Kind::Mpeg;
    if (kind == Kind::Unknown && got >= 4) {
        const unsigned first = mpegFrameBytes(bigEndian32(head));
        unsigned char next[4];
        // The first frame's length says where the next header must be. If the frame runs past the
        // end, the seek fails and the data stays unknown; if it ends exactly there, one frame is
        // enough.
        if (first >= 4 && source.seek(first, SEEK_SET) >= 0) {
            const int64_t nextGot = source.read(next, sizeof next);
            const bool atEnd = nextGot == 0;
            // The mask compares sync, version, layer and sampling rate, and ignores bitrate and
            // padding, which may change between frames. 0xfffb9000 and 0xfffba200 match, while
            // 0xfffb9400, at 48000 Hz, does not.
            if (atEnd || (nextGot == 4 && mpegFrameBytes(bigEndian32(next)) != 0 &&
                          ((bigEndian32(next) ^ bigEndian32(head)) & 0xfffe0c00) == 0))
                kind = Kind::Mpeg;
        }
    }
    source.seek(0, SEEK_SET);
    return kind;
}

// Pulls frames from a reader, makes them stereo and, where the rates differ, passes them through
// libsoxr. A constructor cannot return failure, so valid() must be checked before the first
// read().
class ConvertingDecoder : public Decoder
{
public:
    ConvertingDecoder(std::unique_ptr<NativeReader> reader, unsigned outputRate)
        : reader_(std::move(reader))
    {
        if (reader_->channels() > 2)
            native_.resize(kChunk * reader_->channels());
        if (reader_->rate() != outputRate) {
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
            soxr_error_t error = nullptr;
            // Two channels whatever the file has, because readStereo() comes before the resampler.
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
            // New input is fetched only when the resampler has taken the whole last chunk. Of 2048
            // frames it may take 1500 once its output is full; the other 548 wait in stereo_, from
            // float 3000 on, for the next pass or call.
            if (pendingUsed_ == pending_ && !inputEnded_) {
                pending_ = readStereo(stereo_.data(), kChunk);
                pendingUsed_ = 0;
                inputEnded_ = pending_ == 0;
            }
            size_t used = 0;
            size_t made = 0;
            // A null input tells libsoxr that no more is coming, so it gives out the frames still
            // held in its filter. This repeats until a pass yields nothing; stopping at the
            // reader's end would cut off the tail of the sound.
            const bool flushing = pendingUsed_ == pending_ && inputEnded_;
            const soxr_error_t error = soxr_process(
                resampler_, flushing ? nullptr : stereo_.data() + 2 * pendingUsed_,
                pending_ - pendingUsed_, &used, out + 2 * produced, frames - produced, &made);
            // What was produced so far is still returned, and later calls return 0 until rewind().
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
        // Clears the filter's history; together with the pending frames dropped below, nothing
        // from before the jump is heard at the new start.
        if (resampler_)
            soxr_clear(resampler_);
        pending_ = pendingUsed_ = 0;
        inputEnded_ = drained_ = false;
        return true;
    }

private:
    static constexpr size_t kChunk = 2048;

    // File frames turned into stereo: mono goes to both sides, channels past
    // the second are dropped. Mono and stereo are decoded in place in `out`.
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
            // native_ holds kChunk frames, so a request for 5000 is served as 2048, 2048 and 904.
            const size_t want = std::min(frames - total, kChunk);
            const size_t got = reader_->readFrames(native_.data(), want);
            for (size_t i = 0; i < got; ++i) {
                out[2 * (total + i)] = native_[i * channels];
                out[2 * (total + i) + 1] = native_[i * channels + 1];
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
    std::vector<float> native_; // files of more than two channels
    std::vector<float> stereo_; // input to the resampler
    size_t pending_ = 0;        // frames in stereo_
    size_t pendingUsed_ = 0;    // of which the resampler has taken
    bool inputEnded_ = false;
    bool drained_ = false;
};

} // namespace

std::unique_ptr<Decoder> Decoder::open(std::unique_ptr<ByteSource> source, unsigned outputRate)
{
    // An empty source has nothing to sniff, so it ends here like a missing one.
    if (!source || source->size() == 0)
        return nullptr;
    std::unique_ptr<NativeReader> reader;
    // sniff() borrows the source, and ownership moves into a reader afterwards. Unknown data
    // leaves reader null and the source is freed on return.
    switch (sniff(*source)) {
    case Kind::Container:
        reader = SndfileReader::open(std::move(source));
        break;
    case Kind::Mpeg:
        reader = MpegReader::open(std::move(source));
        break;
    case Kind::Unknown:
        break;
    }
    if (!reader)
        return nullptr;
    auto decoder = std::make_unique<ConvertingDecoder>(std::move(reader), outputRate);
    if (!decoder->valid())
        return nullptr;
    return decoder;
}

} // namespace tambrel::audio
