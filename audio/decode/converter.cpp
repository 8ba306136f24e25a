/*
 * Turns a file's native frames into stereo float frames at the output rate. Each read first brings
 * the frames to two channels, then passes them through a soxr resampler if the rates differ; with
 * equal rates they go directly to the caller. Folding before resampling means that the resampler
 * handles two channels whatever the file has. Leftover input is kept between reads, so callers may
 * ask for any number of frames, and rewind() clears that state along with the reader's position.
 */
#include "converter.h"

#include "layoutprobe.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <vector>

namespace tambrel::audio {
namespace {

class ConvertingDecoder : public Decoder
{
public:
    ConvertingDecoder(std::unique_ptr<NativeReader> reader, unsigned outputRate)
        : reader_(std::move(reader))
    {
        // Only files with more than two channels need the native buffer and gain tables. Mono and
        // stereo are decoded straight into the target.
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
            // A null resampler keeps the destructor from deleting it, and with differing rates it
            // makes valid_ false below.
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

    // Returns fewer frames than asked only at the end of the sound or after a resampler error.
    // Both buffers are counted in frames, hence the factor 2 in each pointer offset.
    size_t read(float *out, size_t frames) override
    {
        if (!resampler_)
            return readStereo(out, frames);
        size_t produced = 0;
        while (produced < frames && !drained_) {
            // New input is fetched only once the old is used up, since the resampler may take part
            // of a chunk when the output fills first. If it takes 1500 of 2048 frames, the next
            // pass offers the other 548.
            if (pendingUsed_ == pending_ && !inputEnded_) {
                pending_ = readStereo(stereo_.data(), kChunk);
                pendingUsed_ = 0;
                // A short chunk does not count as the end here; only an empty one does.
                inputEnded_ = pending_ == 0;
            }
            size_t used = 0;
            size_t made = 0;
            // Null input tells soxr that no more will come, so it releases the frames still held
            // in its filter. Without this step the last moments of the sound would be lost.
            const bool flushing = pendingUsed_ == pending_ && inputEnded_;
            const soxr_error_t error = soxr_process(
                resampler_, flushing ? nullptr : stereo_.data() + 2 * pendingUsed_,
                pending_ - pendingUsed_, &used, out + 2 * produced, frames - produced, &made);
            if (error) {
                // Frames made before the error are still returned. Later reads give 0 until a
                // rewind.
                drained_ = true;
                break;
            }
            pendingUsed_ += used;
            produced += made;
            // The loop runs only while there is room for output, so a flush that makes nothing
            // means the filter is empty.
            if (flushing && made == 0)
                drained_ = true;
        }
        return produced;
    }

    bool rewind() override
    {
        // The reader goes first, so a failure leaves the resampler and the counters as they were.
        if (!reader_->rewind())
            return false;
        // Drops the filter's history, which would otherwise sound at the start of the next pass.
        if (resampler_)
            soxr_clear(resampler_);
        pending_ = pendingUsed_ = 0;
        inputEnded_ = drained_ = false;
        return true;
    }

private:
    // In frames. native_ and stereo_ are sized from it, so no single request into either may
    // exceed it.
    static constexpr size_t kChunk = 2048;

    // The usual fold of surround sound into stereo: front left and right as
    // they are, centre and surrounds at -3 dB, centres behind or above at
    // -6 dB on both sides, LFE left out.
    void setDownmix(const std::vector<int> &fileMap)
    {
        const size_t channels = reader_->channels();
        const std::vector<int> map = speakerMap(fileMap, channels);
        // One over the square root of two: a centre signal sent to both sides at this gain keeps
        // its total power, as 0.5 + 0.5 = 1.
        constexpr float kMinus3dB = 0.70710678f;
        constexpr float kMinus6dB = 0.5f;
        // Every gain starts at zero, so a channel that matches no case below is silent.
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
        // Three mono samples a, b, c fill the first three places of `out`. The loop writes c to
        // places 4 and 5, then b to 2 and 3, then a to 0 and 1. The buffer must hold two floats
        // per requested frame.
        if (channels == 1) {
            const size_t got = reader_->readFrames(out, frames);
            // Backwards, so no sample is overwritten before it is copied.
            for (size_t i = got; i-- > 0;)
                out[2 * i] = out[2 * i + 1] = out[i];
            return got;
        }
        size_t total = 0;
        while (total < frames) {
            // native_ holds one chunk, so larger requests are folded piece by piece.
            const size_t want = std::min(frames - total, kChunk);
            const size_t got = reader_->readFrames(native_.data(), want);
            for (size_t i = 0; i < got; ++i) {
                const float *frame = native_.data() + i * channels;
                float left = 0.0f;
                float right = 0.0f;
                for (unsigned c = 0; c < channels; ++c) {
                    // In a 5.1 file the left side becomes front left + 0.707 centre + 0.707 left
                    // surround. A sample of 0.5 in the centre alone gives about 0.354 on both
                    // sides.
                    left += leftGain_[c] * frame[c];
                    right += rightGain_[c] * frame[c];
                }
                out[2 * (total + i)] = left;
                out[2 * (total + i) + 1] = right;
            }
            total += got;
            // A short count is taken as the end of the file, so the reader is not asked again.
            if (got < want)
                break;
        }
        return total;
    }

    std::unique_ptr<NativeReader> reader_;
    // Stays null when the rates match, and read() takes that as the sign to bypass resampling.
    soxr_t resampler_ = nullptr;
    bool valid_ = false;
    std::vector<float> native_;    // files of more than two channels
    std::vector<float> leftGain_;  // per file channel, for those files
    std::vector<float> rightGain_; // likewise
    std::vector<float> stereo_;    // input to the resampler
    size_t pending_ = 0;           // frames in stereo_
    size_t pendingUsed_ = 0;       // of which the resampler has taken
    // Set when the reader has run out; the resampler may still hold frames, and drained_ follows
    // once those are out too.
    bool inputEnded_ = false;
    bool drained_ = false;
};

} // namespace

std::unique_ptr<Decoder> makeConverter(std::unique_ptr<NativeReader> reader, unsigned outputRate)
{
    auto decoder = std::make_unique<ConvertingDecoder>(std::move(reader), outputRate);
    // On failure the reader, already moved into the decoder, is destroyed with it, so the caller
    // cannot try again with the same one.
    if (!decoder->valid())
        return nullptr;
    return decoder;
}

} // namespace tambrel::audio
