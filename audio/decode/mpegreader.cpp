/*
 * Decodes MPEG audio into interleaved float frames by letting libmpg123 pull bytes from a
 * ByteSource through two callbacks. openMpegReader() hands over the source, and openStream() fixes
 * rate and channel count from the start of the stream before samples are asked for. readFrames()
 * then fills the caller's buffer until libmpg123 reports something other than success, which
 * latches ended_. rewind() clears that latch and seeks back to sample 0.
 */
#include "mpegreader.h"

#include <mpg123.h>

#include <cstdio>
#include <mutex>

namespace tambrel::audio {
namespace {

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
        std::call_once(initialised, [] { mpg123_init(); });
        std::unique_ptr<MpegReader> reader(new MpegReader(std::move(source)));
        return reader->openStream() ? std::move(reader) : nullptr;
    }
    ~MpegReader() override
    {
        // The body runs before the members are destroyed, so source_ still exists while libmpg123
        // closes. handle_ is null if mpg123_new() failed.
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
        // libmpg123 counts in bytes: 1000 stereo frames are 1000 * 2 * 4 = 8000 bytes, and the
        // result is divided back into frames at the end.
        const size_t frameBytes = channels_ * sizeof(float);
        auto *bytes = reinterpret_cast<unsigned char *>(out);
        size_t filled = 0;
        while (filled < frames * frameBytes) {
            size_t done = 0;
            const int status =
                mpg123_read(handle_, bytes + filled, frames * frameBytes - filled, &done);
            // Added before the status is looked at, because samples can arrive together with a
            // status other than MPG123_OK.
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
        // mpg123_seek() counts in samples and returns the position reached, or a negative error,
        // so 0 means success.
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
        // The callbacks must be in place before the handle is opened, since opening already reads
        // through them.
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
    // Once set, readFrames() returns 0 without calling libmpg123 until rewind().
    bool ended_ = false;
};

} // namespace

std::unique_ptr<NativeReader> openMpegReader(std::unique_ptr<ByteSource> source)
{
    return MpegReader::open(std::move(source));
}

} // namespace tambrel::audio
