#include "layoutprobe.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace tambrel::audio {
namespace {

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

} // namespace

Layout probeLayout(ByteSource &source)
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

std::vector<int> speakerMap(std::vector<int> map, size_t channels)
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
    const bool usable =
        map.size() == channels && std::none_of(map.begin(), map.end(), [](int position) {
            return position == SF_CHANNEL_MAP_INVALID || position >= SF_CHANNEL_MAP_AMBISONIC_B_W;
        });
    if (!usable) {
        map.assign(channels, SF_CHANNEL_MAP_INVALID);
        for (size_t c = 0; c < channels && c < std::size(waveOrder); ++c)
            map[c] = waveOrder[c];
    }
    return map;
}

} // namespace tambrel::audio
