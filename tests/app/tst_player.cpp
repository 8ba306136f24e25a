/*
 * Drives a real Widget through its controls and compares the calls the recorder logged, in order,
 * with lists written out in the test tables. Two tests are data-driven: one covers what
 * construction asks of the audio library for a given device list, the other replays short action
 * scripts and then checks calls, listed channels, current channel and pause caption together. The
 * recorder's log is shared by the whole process, so these tests reset it before they build their
 * window; the handle numbers in the tables count from 1 after that reset.
 */
#include "bassrecorder.h"
#include "widgetprobe.h"

#include <QDir>
#include <QtTest>

// The sound player and the audio output as the user drives them: which calls
// reach the audio library, and what the window remembers afterwards.
class TestPlayer : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the other slots, and runs each test once per row of the _data
    // slot that bears its name.
    void initTestCase();
    void audioStartup_data();
    void audioStartup();
    void sequences_data();
    void sequences();
    void checkBoxMirrorsIntoExclusive();
};

using Devices = QVector<const char *>;
// addColumn and QFETCH need a type known to Qt's meta-type system, and a vector of const char *
// isn't known to it by itself.
Q_DECLARE_METATYPE(Devices)

void TestPlayer::initTestCase()
{
    // The window looks for this folder while it is constructed and picks its starting page by it.
    // mkpath also succeeds when the folder already exists, so repeated runs pass.
    QVERIFY(QDir().mkpath(QCoreApplication::applicationDirPath() + QStringLiteral("/mp3")));
}

void TestPlayer::audioStartup_data()
{
    QTest::addColumn<Devices>("devices");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("three devices") << Devices{"默认输出设备", "DeviceA", "DeviceB"}
                                   << QStringList{"默认输出设备", "DeviceA", "DeviceB"};
    // A device without a name still takes a row, shown empty. Dropping it would shift DeviceB from
    // row 2 to row 1, and the row number is what the window hands to the library as the device
    // number.
    QTest::newRow("null name") << Devices{"默认输出设备", nullptr, "DeviceB"}
                               << QStringList{"默认输出设备", "", "DeviceB"};
    QTest::newRow("no device") << Devices{} << QStringList{};
}

void TestPlayer::audioStartup()
{
    QFETCH(Devices, devices);
    QFETCH(QStringList, rows);

    bassrecorder::reset(devices);
    Widget window;

    QStringList expected = {QStringLiteral("Init(-1, 44100, 0, 0, 0)")};
    // One query more than there are devices, since the listing ends at the first query that fails:
    // three devices give queries 0 to 3, no device gives query 0 alone.
    for (int device = 0; device <= devices.size(); ++device)
        expected << QStringLiteral("GetDeviceInfo(%1)").arg(device);
    // Adding the first row selects it, which reaches the device slot while no
    // sound is listed, so nothing moves; the slider's 15 sets no volume.
    QCOMPARE(bassrecorder::calls(), expected);

    auto *comboBox = WidgetProbe::ui(window)->comboBox;
    QStringList shown;
    for (int row = 0; row < comboBox->count(); ++row)
        shown << comboBox->itemText(row);
    QCOMPARE(shown, rows);
    QCOMPARE(comboBox->currentIndex(), rows.isEmpty() ? -1 : 0);
    QVERIFY(!WidgetProbe::exclusive(window));
}

void TestPlayer::sequences_data()
{
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QVector<std::uint32_t>>("channels");
    QTest::addColumn<std::uint32_t>("currentChannel");
    QTest::addColumn<QString>("caption");

    // Builds the expected log line of one opening; APP stands for the application directory, which
    // sequences() substitutes in the recorded calls.
    const auto create = [](const char *file, int handle) {
        return QStringLiteral("StreamCreateFile(0, APP/mp3/%1, 0, 0, 0) = %2")
            .arg(QLatin1String(file))
            .arg(handle);
    };
    const QString play1 = create("101.mp3", 1);
    const QString play2 = create("102.mp3", 2);
    // The caption names what the next click will do, so "pause" is also the text before anything
    // has played.
    const QString pause = QStringLiteral("暂停");
    const QString resume = QStringLiteral("继续");

    QTest::newRow("two sounds overlap")
        << QStringList{"play 101", "play 102"}
        << QStringList{play1, "ChannelPlay(1, 1)", play2, "ChannelPlay(2, 1)"}
        << QVector<std::uint32_t>{1, 2} << 2u << pause;
    // Stopping the latest sound leaves its handle both listed and current; only stop-all empties
    // the list.
    QTest::newRow("stop stops the latest only")
        << QStringList{"play 101", "play 102", "stop"}
        << QStringList{play1, "ChannelPlay(1, 1)", play2, "ChannelPlay(2, 1)", "ChannelStop(2)"}
        << QVector<std::uint32_t>{1, 2} << 2u << pause;
    QTest::newRow("pause pauses the latest only")
        << QStringList{"play 101", "play 102", "pause"}
        << QStringList{play1, "ChannelPlay(1, 1)", play2, "ChannelPlay(2, 1)", "ChannelPause(2)"}
        << QVector<std::uint32_t>{1, 2} << 2u << resume;
    QTest::newRow("same button twice overlaps")
        << QStringList{"play 101", "play 101"}
        << QStringList{play1, "ChannelPlay(1, 1)", create("101.mp3", 2), "ChannelPlay(2, 1)"}
        << QVector<std::uint32_t>{1, 2} << 2u << pause;
    // Stopping the others is a stop of the current channel followed by one of each listed channel.
    // With nothing played that is ChannelStop(0) alone; before 102 it is handle 1 twice, as
    // current and as listed. The list is then emptied, which leaves only handle 2.
    QTest::newRow("exclusive stops the others before opening")
        << QStringList{"exclusive", "play 101", "play 102"}
        << QStringList{"ChannelStop(0)", play1, "ChannelPlay(1, 1)", "ChannelStop(1)",
                       "ChannelStop(1)", play2, "ChannelPlay(2, 1)"}
        << QVector<std::uint32_t>{2} << 2u << pause;
    QTest::newRow("exclusive ticked and unticked")
        << QStringList{"exclusive", "exclusive", "play 101", "play 102"}
        << QStringList{play1, "ChannelPlay(1, 1)", play2, "ChannelPlay(2, 1)"}
        << QVector<std::uint32_t>{1, 2} << 2u << pause;
    // A failed opening yields handle 0, which is played, listed and made current like any other.
    QTest::newRow("missing file") << QStringList{"missing"}
                                  << QStringList{create("missing.mp3", 0), "ChannelPlay(0, 1)"}
                                  << QVector<std::uint32_t>{0} << 0u << pause;
    // The caption alone decides between pausing and resuming, even with handle 0. Resuming passes
    // 0 as the restart argument, so the sound goes on from where it was.
    QTest::newRow("pause/resume before any sound")
        << QStringList{"pause", "pause", "pause"}
        << QStringList{"ChannelPause(0)", "ChannelPlay(0, 0)", "ChannelPause(0)"}
        << QVector<std::uint32_t>{} << 0u << resume;
    // After the pause of 101 the caption still offers to resume, so the next click sends
    // ChannelPlay(2, 0) to a sound that is already playing.
    QTest::newRow("a new sound does not reset the caption")
        << QStringList{"play 101", "pause", "play 102", "pause"}
        << QStringList{play1, "ChannelPlay(1, 1)", "ChannelPause(1)",
                       play2, "ChannelPlay(2, 1)", "ChannelPlay(2, 0)"}
        << QVector<std::uint32_t>{1, 2} << 2u << pause;
    // Stop-all empties the list but keeps the current channel, so the later pause still goes to
    // handle 2.
    QTest::newRow("stop-all, then pause/resume")
        << QStringList{"play 101", "play 102", "stop all", "pause"}
        << QStringList{play1,
                       "ChannelPlay(1, 1)",
                       play2,
                       "ChannelPlay(2, 1)",
                       "ChannelStop(2)",
                       "ChannelStop(1)",
                       "ChannelStop(2)",
                       "ChannelPause(2)"}
        << QVector<std::uint32_t>{} << 2u << resume;
    QTest::newRow("stop-all with nothing listed")
        << QStringList{"stop all"} << QStringList{"ChannelStop(0)"} << QVector<std::uint32_t>{}
        << 0u << pause;
    QTest::newRow("Alt+P stops all")
        << QStringList{"play 101", "Alt+P"}
        << QStringList{play1, "ChannelPlay(1, 1)", "ChannelStop(1)", "ChannelStop(1)"}
        << QVector<std::uint32_t>{} << 1u << pause;
    QTest::newRow("device before any sound")
        << QStringList{"device 2"} << QStringList{} << QVector<std::uint32_t>{} << 0u << pause;
    QTest::newRow("device moves the latest sound")
        << QStringList{"play 101", "play 102", "device 2"}
        << QStringList{play1, "ChannelPlay(1, 1)", play2, "ChannelPlay(2, 1)",
                       "ChannelSetDevice(2, 2)"}
        << QVector<std::uint32_t>{1, 2} << 2u << pause;
    // The list decides whether a device change moves anything: handle 1 is still current here, but
    // no longer listed.
    QTest::newRow("device after stop-all moves nothing")
        << QStringList{"play 101", "stop all", "device 1"}
        << QStringList{play1, "ChannelPlay(1, 1)", "ChannelStop(1)", "ChannelStop(1)"}
        << QVector<std::uint32_t>{} << 1u << pause;
    // The counterpart: handle 0 is listed, so the move is sent although the handle is invalid.
    QTest::newRow("device after a missing file")
        << QStringList{"missing", "device 1"}
        << QStringList{create("missing.mp3", 0), "ChannelPlay(0, 1)", "ChannelSetDevice(0, 1)"}
        << QVector<std::uint32_t>{0} << 0u << pause;
    // The position is divided by 100. The slider starts at 15, so dragging to 0 first makes 15 a
    // real move; Qt reports no move to the position already held.
    QTest::newRow("dragging sets the volume")
        << QStringList{"drag 0", "drag 15", "drag 100"}
        << QStringList{"SetVolume(0)", "SetVolume(0.15)", "SetVolume(1)"}
        << QVector<std::uint32_t>{} << 0u << pause;
    QTest::newRow("keys, wheel and page steps set no volume")
        << QStringList{"key", "wheel", "page"} << QStringList{} << QVector<std::uint32_t>{} << 0u
        << pause;
}

void TestPlayer::sequences()
{
    QFETCH(QStringList, actions);
    QFETCH(QStringList, calls);
    QFETCH(QVector<std::uint32_t>, channels);
    QFETCH(std::uint32_t, currentChannel);
    QFETCH(QString, caption);

    bassrecorder::reset();
    Widget window;
    window.show();
    // Alt+P is a shortcut, and Qt delivers shortcuts only to the active window.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    Ui::Widget *ui = WidgetProbe::ui(window);
    // Start-up already logged its Init and device queries; remembering their number lets the
    // comparison begin at the first action.
    const int startupCalls = bassrecorder::calls().size();

    for (const QString &action : qAsConst(actions)) {
        // Everything after the first space: "play 101" gives "101", while "pause" gives an empty
        // string.
        const QString argument = action.section(QLatin1Char(' '), 1);
        if (action.startsWith(QLatin1String("play ")))
            QTest::mouseClick(window.findChild<QPushButton *>("pushButton_" + argument),
                              Qt::LeftButton);
        else if (action == QLatin1String("missing"))
            WidgetProbe::playSound(window, QStringLiteral("/mp3/missing.mp3"));
        else if (action == QLatin1String("pause"))
            QTest::mouseClick(ui->pushButton_2, Qt::LeftButton);
        else if (action == QLatin1String("stop"))
            QTest::mouseClick(ui->pushButton_4, Qt::LeftButton);
        else if (action == QLatin1String("stop all"))
            QTest::mouseClick(ui->pushButton_6, Qt::LeftButton);
        else if (action == QLatin1String("Alt+P")) {
            // A mnemonic "animates" the click: it lands 100 ms later.
            QTest::keyClick(&window, Qt::Key_P, Qt::AltModifier);
            QTest::qWait(250);
        } else if (action == QLatin1String("exclusive"))
            QTest::mouseClick(ui->checkBox, Qt::LeftButton);
        else if (action.startsWith(QLatin1String("device ")))
            ui->comboBox->setCurrentIndex(argument.toInt());
        else if (action.startsWith(QLatin1String("drag "))) {
            // What a drag of the handle does: move the position while it is held down.
            ui->horizontalSlider->setSliderDown(true);
            // Qt emits sliderMoved only while the slider is down, so the position has to change
            // between the two setSliderDown calls.
            ui->horizontalSlider->setSliderPosition(argument.toInt());
            ui->horizontalSlider->setSliderDown(false);
        } else if (action == QLatin1String("key"))
            QTest::keyClick(ui->horizontalSlider, Qt::Key_Right);
        else if (action == QLatin1String("wheel")) {
            // An angle delta of 120 is one notch of an ordinary mouse wheel.
            QWheelEvent wheel(QPointF(5, 5), ui->horizontalSlider->mapToGlobal(QPoint(5, 5)),
                              QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(ui->horizontalSlider, &wheel);
        } else if (action == QLatin1String("page"))
            ui->horizontalSlider->triggerAction(QAbstractSlider::SliderPageStepAdd);
        else
            QFAIL(qPrintable("unknown action " + action));
    }

    QStringList made = bassrecorder::calls().mid(startupCalls);
    // Makes the expected paths independent of where the test was built.
    made.replaceInStrings(WidgetProbe::appDir(window), QStringLiteral("APP"));
    QCOMPARE(made, calls);
    QCOMPARE(WidgetProbe::channels(window), channels);
    QCOMPARE(WidgetProbe::currentChannel(window), currentChannel);
    QCOMPARE(ui->pushButton_2->text(), caption);
}

void TestPlayer::checkBoxMirrorsIntoExclusive()
{
    bassrecorder::reset();
    Widget window;
    Ui::Widget *ui = WidgetProbe::ui(window);
    QTest::mouseClick(ui->checkBox, Qt::LeftButton);
    QVERIFY(WidgetProbe::exclusive(window));
    QTest::mouseClick(ui->checkBox, Qt::LeftButton);
    QVERIFY(!WidgetProbe::exclusive(window));
    // Only a click reaches the slot; ticking from code is not the user's choice.
    ui->checkBox->setChecked(true);
    QVERIFY(!WidgetProbe::exclusive(window));
}

// The class is declared in this source file, so its moc output has to be included below.
QTEST_MAIN(TestPlayer)
#include "tst_player.moc"
