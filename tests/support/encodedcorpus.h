#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <vector>

// Sound files of every class users meet, made at run time by real encoders
// (lame, twolame, sox, ffmpeg), and their decoding by ffmpeg, the reference.
namespace encodedcorpus {

// How long the decoding of a file must be.
enum class Length
{
    // As long as the reference's.
    Exact,
    // Within one MPEG frame (1152 samples, 576 for layer III below 32 kHz) of
    // the reference's: decoders differ on a cut last frame and on whether a
    // file without a LAME tag loses its encoder delay.
    WithinMpegFrame,
    // Exactly `sourceFrames`, the WAV's own sample count; the reference plays
    // the codec's padding of the last block too.
    SourceFrames,
};

struct File
{
    QString name;          // the class of file
    QString path;          // the file to decode
    QString referencePath; // what the reference decodes: the file, or the intact one
    int rate = 0;
    int channels = 0;
    bool layer3 = false;
    Length length = Length::Exact;
    long sourceFrames = 0;
    QString savedReference; // the reference's decoding as save() wrote it; empty: ffmpeg's now
};

// The encoders the corpus needs that are not installed.
QStringList missingTools();

// Makes every class of file in `folder`; empty with `error` set when an
// encoder fails.
QVector<File> make(const QString &folder, QString *error);

// ffmpeg's arguments decoding `file` to 32-bit float samples on stdout, at the
// file's rate, mono or stereo (more channels folded down by ffmpeg's standard
// matrix, which does not normalise float output).
QStringList referenceArguments(const File &file);
int referenceChannels(const File &file);

// Interleaved samples of the reference's decoding; empty on failure.
std::vector<float> referenceDecode(const File &file, QString *error);

// Writes the list of `corpus`, made in `folder`, and each file's reference
// decoding there, for a test that cannot run the encoders: the Windows build
// under Wine. False with `error` set on failure.
bool save(const QVector<File> &corpus, const QString &folder, QString *error);
// What save() wrote in `folder`; empty with `error` set when it wrote nothing.
QVector<File> load(const QString &folder, QString *error);

} // namespace encodedcorpus
