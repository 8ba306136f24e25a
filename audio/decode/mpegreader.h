// MPEG audio (layers I to III), read through a ByteSource by libmpg123.
#pragma once

#include "bytesource.h"
#include "nativereader.h"

#include <memory>

namespace tambrel::audio {

// `source` starts at the first frame. Null when libmpg123 finds no stream
// it can decode to float there.
std::unique_ptr<NativeReader> openMpegReader(std::unique_ptr<ByteSource> source);

} // namespace tambrel::audio
