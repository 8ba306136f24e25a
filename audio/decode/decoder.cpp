// Ties the parts of this folder together: the probe finds where the sound
// starts and how it is laid out, a reader decodes it (libmpg123 for MPEG
// audio, libsndfile for the rest), the converter makes it stereo at the
// output rate.
#include "decoder.h"

#include "converter.h"
#include "layoutprobe.h"
#include "mpegreader.h"
#include "sndfilereader.h"

namespace tambrel::audio {

std::unique_ptr<Decoder> Decoder::open(std::unique_ptr<ByteSource> source, unsigned outputRate)
{
    if (!source || source->size() == 0)
        return nullptr;
    const Layout layout = probeLayout(*source);
    if (layout.kind == Kind::Unknown)
        return nullptr;
    if (layout.dataSizeAt >= 0)
        source->patch(layout.dataSizeAt, layout.dataSize);
    source->narrow(layout.begin, layout.length);
    std::unique_ptr<NativeReader> reader;
    if (layout.kind == Kind::Mpeg)
        reader = openMpegReader(std::move(source));
    else
        reader = openSndfileReader(std::move(source), layout.sampleCount, layout.maxPadding);
    if (!reader)
        return nullptr;
    return makeConverter(std::move(reader), outputRate);
}

} // namespace tambrel::audio
