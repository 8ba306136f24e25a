// Writes a demo mirror of the 80 sounds: a short, distinct, playable sound at
// each remote path of the catalogue, as WAV or MP3 according to the path's
// ending, so that a first run can fetch them from a loopback server.
//
//   tambrel-demo-sounds FOLDER     write the tree below FOLDER
//   tambrel-demo-sounds --mirrors  print the distinct mirror base addresses
//   tambrel-demo-sounds --list     print the catalogue as TSV (see printCatalogue)

#include "settings.h"
#include "soundcatalogue.h"
#include "soundwriter.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int sampleRate = 44100;
constexpr double pi = 3.14159265358979323846;

// Group picks the shape (blip, rising chirp, two-note chord, three-note
// arpeggio), the position within the group the pitch.
std::vector<float> synthesise(const SoundEntry &entry)
{
    const int group = entry.group();
    const int position = entry.number % 100;
    const double base = 220.0 * std::pow(2.0, (position - 1) / 12.0);
    const double seconds = 0.35 + 0.05 * group;
    const int frames = int(seconds * sampleRate);

    std::vector<float> samples(frames);
    double phase = 0;
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / sampleRate;
        double frequency = base;
        if (group == 2)
            frequency = base * (1.0 + t / seconds);
        else if (group == 4)
            frequency = base * std::pow(2.0, (int(3 * t / seconds) * 4) / 12.0);
        phase += 2 * pi * frequency / sampleRate;
        double value = std::sin(phase);
        if (group == 3)
            value = 0.5 * (value + std::sin(phase * 1.5));
        const double envelope = std::min(1.0, t / 0.01) * std::exp(-4.0 * t / seconds);
        samples[i] = float(0.5 * value * envelope);
    }
    return samples;
}

bool writeSound(const QString &path, const SoundEntry &entry)
{
    const int format = path.endsWith(QLatin1String(".mp3")) ? soundwriter::kMp3 : soundwriter::kWav;
    const std::vector<float> samples = synthesise(entry);
    return soundwriter::writeSound(QFile::encodeName(path).toStdString(), format, sampleRate, 1,
                                   long(samples.size()),
                                   [&](long frame, int) { return samples[size_t(frame)]; });
}

int printMirrors()
{
    QStringList bases;
    for (const char host : {'A', 'B', 'C', 'D'}) {
        const QString base = settings::mirrorBase(host);
        if (!bases.contains(base))
            bases << base;
    }
    for (const QString &base : bases)
        std::printf("%s\n", base.toUtf8().constData());
    return 0;
}

// Backslash, tab and line feed as \\, \t and \n, so that a field stays on its line.
QByteArray tsvField(const char *text)
{
    return QByteArray(text).replace('\\', "\\\\").replace('\t', "\\t").replace('\n', "\\n");
}

// The catalogue for scripts (tools/make-form.py, the end-to-end tests): a
// header line, then one line per sound in catalogue order. Geometry is in
// pixels: the group box's in the sound page, the button's in its box;
// `creation` is the button's place in its group's creation order.
int printCatalogue()
{
    std::printf("number\tmirror\tremote_path\tcaption\tbox\ttitle\tbox_x\tbox_y\tbox_width\t"
                "box_height\tx\ty\twidth\theight\tcreation\n");
    for (const SoundEntry &entry : soundCatalogue()) {
        const SoundGroup &group = soundGroups()[entry.group() - 1];
        const QRect box = group.box;
        const QRect button = entry.buttonGeometry();
        const int *order = group.creationOrder;
        const int creation = int(std::find(order, order + 20, entry.number) - order);
        std::printf("%d\t%c\t%s\t%s\t%s\t%s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", entry.number,
                    entry.mirror, tsvField(entry.remotePath).constData(),
                    tsvField(entry.caption).constData(), group.boxName,
                    tsvField(group.title).constData(), box.x(), box.y(), box.width(), box.height(),
                    button.x(), button.y(), button.width(), button.height(), creation);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER | --mirrors | --list\n", argv[0]);
        return 2;
    }
    if (QByteArray(argv[1]) == "--mirrors")
        return printMirrors();
    if (QByteArray(argv[1]) == "--list")
        return printCatalogue();

    const QString root = QFile::decodeName(argv[1]);
    for (const SoundEntry &entry : soundCatalogue()) {
        const QString path = root + QLatin1String(entry.remotePath);
        if (!QDir().mkpath(QFileInfo(path).path()) || !writeSound(path, entry)) {
            std::fprintf(stderr, "cannot write %s\n", QFile::encodeName(path).constData());
            return 1;
        }
    }
    return 0;
}
