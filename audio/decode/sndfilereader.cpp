/*
 * Decodes libsndfile's containers into interleaved float frames, with libsndfile doing its input
 * through a table of callbacks onto a ByteSource. openFile() does the real opening, both for
 * open() and for rewind(), and resets the state that readFrames() depends on. When the file's own
 * sample count looks credible, it also sets a limit that cuts off the codec's padding at the end.
 */
#include "sndfilereader.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>

namespace tambrel::audio {
namespace {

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
    // libsndfile expects a byte count, so a read error is passed on as the end of the data.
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
        // sf_command() returns false when the file names no speakers; the empty map then tells the
        // caller so.
        if (!sf_command(file_, SFC_GET_CHANNEL_MAP_INFO, map.data(),
                        static_cast<int>(map.size() * sizeof(int))))
            map.clear();
        return map;
    }
    size_t readFrames(float *out, size_t frames) override
    {
        // At the limit this leaves 0 frames, and the call returns 0 like at a real end. With a
        // limit of 1000 and 900 delivered, a request for 512 is cut to 100.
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
        // Reopens instead of seeking, so the header is parsed again from byte 0. If that fails,
        // file_ stays null and the destructor has nothing to close.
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
        // GSM 6.10 in blocks of 65 bytes: 1000 samples fill four blocks of 320, so libsndfile
        // reports 1280 frames. The surplus of 280 is within maxPadding_ of 8 * 65 = 520, and
        // decoding stops at 1000. With a count of 500 the surplus would be 780, and all 1280 are
        // played.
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

} // namespace

std::unique_ptr<NativeReader> openSndfileReader(std::unique_ptr<ByteSource> source,
                                                int64_t sampleCount, int64_t maxPadding)
{
    return SndfileReader::open(std::move(source), sampleCount, maxPadding);
}

} // namespace tambrel::audio
