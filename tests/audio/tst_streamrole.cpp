// The board's output streams against a real PulseAudio server that keeps
// volumes by media role (module-stream-restore) and mutes music during calls
// (module-role-cork), as desktop configurations do: the board keeps its own
// volume whatever the host does to alert sounds, and plays on through a call.
#include "bass.h"
#include "pulseserver.h"
#include "soundwriter.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// `pactl list sink-inputs`, one entry per stream.
QStringList sinkInputs()
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sink-inputs")});
    if (!pactl.waitForFinished(5000))
        return {};
    return QString::fromUtf8(pactl.readAllStandardOutput())
        .split(QStringLiteral("Sink Input #"), Qt::SkipEmptyParts);
}

// The entry of the stream whose application.name is `name`, once one shows.
QString sinkInputOf(const QString &name)
{
    const QString property = QStringLiteral("application.name = \"%1\"").arg(name);
    QString found;
    const auto shows = [&] {
        for (const QString &entry : sinkInputs()) {
            if (entry.contains(property))
                found = entry;
        }
        return !found.isEmpty();
    };
    return QTest::qWaitFor(shows, 5000) ? found : QString();
}

// The (first channel's) volume of a `pactl list` entry, in per cent; -1 when absent.
int volumePercent(const QString &entry)
{
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("Volume: [a-z-]+: \\d+ /\\s*(\\d+)%")).match(entry);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

} // namespace

class TestStreamRole : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void boardIgnoresAlertVolumeAndCalls();

private:
    // A stream of another program, with properties given as name=value.
    QProcess *playElsewhere(const QStringList &properties);

    std::unique_ptr<PulseServer> server_;
    QTemporaryDir dir_;
    QString tone_;
    std::vector<std::unique_ptr<QProcess>> players_;
};

void TestStreamRole::initTestCase()
{
    QVERIFY(dir_.isValid());
    server_ = std::make_unique<PulseServer>();
    QVERIFY2(server_->start(), qPrintable(server_->errorString()));
    QVERIFY(
        server_->pactl({QStringLiteral("load-module"), QStringLiteral("module-stream-restore")}));
    QVERIFY(server_->pactl({QStringLiteral("load-module"), QStringLiteral("module-role-cork")}));
    tone_ = dir_.filePath(QStringLiteral("tone.wav"));
    QVERIFY(soundwriter::writeTone(QFile::encodeName(tone_).toStdString(), soundwriter::kWav, 44100,
                                   1, 20, 440, 0.2));
}

void TestStreamRole::cleanupTestCase()
{
    for (auto &player : players_) {
        player->kill();
        player->waitForFinished(3000);
    }
}

QProcess *TestStreamRole::playElsewhere(const QStringList &properties)
{
    QStringList arguments;
    for (const QString &property : properties)
        arguments << QStringLiteral("--property=") + property;
    players_.push_back(std::make_unique<QProcess>());
    QProcess *player = players_.back().get();
    player->start(QStringLiteral("paplay"), arguments << tone_);
    return player;
}

void TestStreamRole::boardIgnoresAlertVolumeAndCalls()
{
    // The host turns alert sounds down to 20 %; the server keeps that for the role.
    QProcess *alert = playElsewhere(
        {QStringLiteral("media.role=event"), QStringLiteral("application.name=Alerts")});
    const QString alertEntry = sinkInputOf(QStringLiteral("Alerts"));
    QVERIFY(!alertEntry.isEmpty());
    const QString alertIndex = alertEntry.section(QLatin1Char('\n'), 0, 0).trimmed();
    QVERIFY(server_->pactl(
        {QStringLiteral("set-sink-input-volume"), alertIndex, QStringLiteral("20%")}));
    QTRY_COMPARE(volumePercent(sinkInputOf(QStringLiteral("Alerts"))), 20);
    alert->kill();
    alert->waitForFinished(3000);

    QVERIFY(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    const HSTREAM sound =
        BASS_StreamCreateFile(FALSE, QFile::encodeName(tone_).constData(), 0, 0, 0);
    QVERIFY(sound);
    QVERIFY(BASS_ChannelPlay(sound, TRUE));
    QString board = sinkInputOf(QStringLiteral("Tambrel"));
    QVERIFY(!board.isEmpty());
    QVERIFY2(volumePercent(board) == 100, qPrintable(board));

    // A voice call starts while the board plays: the board is neither muted nor paused.
    playElsewhere({QStringLiteral("media.role=phone"), QStringLiteral("application.name=Call")});
    QVERIFY(!sinkInputOf(QStringLiteral("Call")).isEmpty());
    QTest::qWait(300);
    // The board's streams: the one the sound plays on and spare ones.
    bool playing = false;
    for (const QString &entry : sinkInputs()) {
        if (!entry.contains(QStringLiteral("application.name = \"Tambrel\"")))
            continue;
        QVERIFY2(entry.contains(QStringLiteral("Mute: no")), qPrintable(entry));
        QVERIFY2(volumePercent(entry) == 100, qPrintable(entry));
        playing = playing || entry.contains(QStringLiteral("Corked: no"));
    }
    QVERIFY(playing);
}

QTEST_GUILESS_MAIN(TestStreamRole)
#include "tst_streamrole.moc"
