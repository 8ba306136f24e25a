// Fuzz target over the decoding that BASS_StreamCreateFile does: the input is
// written to a file whose name ends in ".mp3", as the sound folder's files do,
// opened by content, decoded to the end, rewound as a restart does, and read
// once more. Built with libFuzzer under clang, or with replay_main.cpp as a
// plain program that runs saved inputs.
#include "decode/decoder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr unsigned kOutputRate = 44100;
constexpr size_t kBlock = 4096; // frames per read, as stream creation asks for

std::string temporaryDir;

void removeTemporaryDir()
{
    unlink((temporaryDir + "/input.mp3").c_str());
    rmdir(temporaryDir.c_str());
}

const std::string &inputPath()
{
    static const std::string path = [] {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/decode_fuzzer.XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        temporaryDir = pattern;
        std::atexit(&removeTemporaryDir);
        return temporaryDir + "/input.mp3";
    }();
    return path;
}

bool writeInput(const uint8_t *data, size_t size)
{
    const int fd = open(inputPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t wrote = write(fd, data + done, size - done);
        if (wrote <= 0)
            break;
        done += static_cast<size_t>(wrote);
    }
    close(fd);
    return done == size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using tambrel::audio::ByteSource;
    using tambrel::audio::Decoder;
    if (!writeInput(data, size))
        std::abort();
    auto decoder = Decoder::open(ByteSource::openFile(inputPath().c_str(), 0, 0), kOutputRate);
    if (!decoder)
        return 0;
    static float block[2 * kBlock];
    while (decoder->read(block, kBlock) > 0) {
    }
    if (decoder->rewind())
        decoder->read(block, kBlock);
    return 0;
}
