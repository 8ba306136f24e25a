#include "bassrecorder.h"
#include "widgetprobe.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QRawFont>
#include <QScreen>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

// The main window as a whole: the sound folder decides the page, the window's
// fixed look, the style sheet, and how the process ends.
class TestWidget : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void soundFolder_data();
    void soundFolder();
    void titleIconAndSize();
    void backgroundIsStretchedToTheWindow();
    void repaintsShowTheSamePixelsAsStretchingEachTime_data();
    void repaintsShowTheSamePixelsAsStretchingEachTime();
    void clickActsBeforeTheButtonRepaints_data();
    void clickActsBeforeTheButtonRepaints();
    void chineseTextsHaveGlyphs();
    void loadStyleSheet_data();
    void loadStyleSheet();
    void openDeviceListIsReadable();
    void closingEndsTheProcessAtOnce();
    void closeInChild();
};

static QString soundFolderPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/mp3");
}

void TestWidget::init()
{
    bassrecorder::reset();
    QDir(soundFolderPath()).removeRecursively();
    QFile::remove(soundFolderPath());
}

void TestWidget::soundFolder_data()
{
    QTest::addColumn<QString>("before"); // what stands at <appDir>/mp3
    QTest::addColumn<bool>("needsDownload");
    QTest::addColumn<int>("page");
    QTest::addColumn<bool>("folderAfter");
    QTest::newRow("folder with sounds") << "sounds" << false << 1 << true;
    QTest::newRow("nothing") << "nothing" << true << 0 << true;
    QTest::newRow("empty folder") << "folder" << false << 1 << true;
    QTest::newRow("plain file") << "file" << true << 0 << false;
}

void TestWidget::soundFolder()
{
    QFETCH(QString, before);
    QFETCH(bool, needsDownload);
    QFETCH(int, page);
    QFETCH(bool, folderAfter);

    if (before == QLatin1String("folder") || before == QLatin1String("sounds"))
        QVERIFY(QDir().mkdir(soundFolderPath()));
    if (before == QLatin1String("sounds")) {
        QFile sound(soundFolderPath() + QStringLiteral("/101.mp3"));
        QVERIFY(sound.open(QIODevice::WriteOnly));
    }
    if (before == QLatin1String("file")) {
        QFile file(soundFolderPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    Widget window;
    QCOMPARE(window.needsDownload, needsDownload);
    QCOMPARE(WidgetProbe::ui(window)->stackedWidget->currentIndex(), page);
    QCOMPARE(QFileInfo(soundFolderPath()).isDir(), folderAfter);
    QVERIFY(!WidgetProbe::downloadTimer(window)->isActive());
}

void TestWidget::titleIconAndSize()
{
    qputenv("TAMBREL_CONTACT_NUMBER", "123456");
    Widget window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.windowTitle(), QStringLiteral("Tambrel BY Vexlow QQ:123456"));
    QCOMPARE(windowTitleText(), window.windowTitle());
    QCOMPARE(window.size(), QSize(765, 410));
    QCOMPARE(window.minimumSize(), QSize(765, 410));
    QCOMPARE(window.maximumSize(), QSize(765, 410));
    QVERIFY(window.windowIcon().availableSizes().contains(QSize(32, 32)));
    QCOMPARE(WidgetProbe::appDir(window), QCoreApplication::applicationDirPath());
}

// Points that no control covers show the picture, scaled without keeping its
// aspect ratio: no border and no letterbox.
void TestWidget::backgroundIsStretchedToTheWindow()
{
    QDir().mkdir(soundFolderPath());
    Widget window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QImage shown = window.grab().toImage();
    const QImage picture = QImage(QStringLiteral("://1.jpg"));
    QCOMPARE(picture.size(), QSize(1422, 799));
    const QImage expected = picture.scaled(765, 410, Qt::IgnoreAspectRatio, Qt::FastTransformation);

    for (const QPoint point : {QPoint(2, 1), QPoint(384, 100), QPoint(384, 300), QPoint(763, 408),
                               QPoint(600, 172), QPoint(1, 408)}) {
        const QColor a = shown.pixelColor(point);
        const QColor b = expected.pixelColor(point);
        const int difference =
            qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue());
        QVERIFY2(difference < 60, qPrintable(QStringLiteral("at %1,%2: %3 instead of %4")
                                                 .arg(point.x())
                                                 .arg(point.y())
                                                 .arg(a.name(), b.name())));
    }
}

// The main window as it painted before its stretched picture was kept: the
// picture loaded and stretched onto the window at every paint.
class StretchingEachPaint : public Widget
{
protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.drawPixmap(0, 0, width(), height(), QPixmap(QStringLiteral("://1.jpg")));
    }
};

void TestWidget::repaintsShowTheSamePixelsAsStretchingEachTime_data()
{
    QTest::addColumn<QString>("repainted"); // object name of the child repainted, or the window
    QTest::addColumn<QRect>("area");        // compared, in window coordinates
    QTest::newRow("whole window") << QString() << QRect(0, 0, 765, 410);
    QTest::newRow("sound button 101") << "pushButton_101" << QRect(10, 10, 120, 60);
    QTest::newRow("odd area across two groups") << "pushButton_120" << QRect(171, 97, 233, 151);
}

// A click repaints its button over the window's picture: each repaint, whole or
// partial, shows on screen exactly what stretching the picture would show.
void TestWidget::repaintsShowTheSamePixelsAsStretchingEachTime()
{
    QFETCH(QString, repainted);
    QFETCH(QRect, area);
    QDir().mkdir(soundFolderPath());
    Widget window;
    StretchingEachPaint reference;
    // What the screen shows of `area` after the repaints, and what the
    // window renders of it.
    const auto shownAfterRepaints = [&repainted, &area](QWidget &shown) {
        QPair<QImage, QImage> images;
        shown.move(0, 0);
        shown.show();
        shown.raise();
        QWidget *child = repainted.isEmpty() ? &shown : shown.findChild<QWidget *>(repainted);
        if (!QTest::qWaitForWindowExposed(&shown) || !child)
            return images;
        // Twice: the second repaint draws over what the first left in place.
        child->repaint();
        child->repaint();
        QCoreApplication::processEvents();
        images.first =
            shown.screen()
                ->grabWindow(shown.winId(), area.x(), area.y(), area.width(), area.height())
                .toImage();
        images.second = shown.grab(area).toImage();
        shown.hide();
        return images;
    };
    const QPair<QImage, QImage> shown = shownAfterRepaints(window);
    const QPair<QImage, QImage> expected = shownAfterRepaints(reference);
    QCOMPARE(shown.first.size(), area.size());
    QVERIFY(shown.first == expected.first);
    QVERIFY(shown.second == expected.second);
}

// Counts the paint events its object receives.
class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

void TestWidget::clickActsBeforeTheButtonRepaints_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("sound button") << "pushButton_101";
    QTest::newRow("stop all") << "pushButton_6";
}

// The sound starts before the released button is repainted, and the repaint
// still comes: the button ends up drawn as it was before the press.
void TestWidget::clickActsBeforeTheButtonRepaints()
{
    QFETCH(QString, button);
    QDir().mkdir(soundFolderPath());
    Widget window;
    window.move(0, 0);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *clicked = window.findChild<QAbstractButton *>(button);
    QVERIFY(clicked);
    const QRect area(clicked->mapTo(&window, QPoint(0, 0)), clicked->size());
    const auto onScreen = [&window, &area] {
        return window.screen()
            ->grabWindow(window.winId(), area.x(), area.y(), area.width(), area.height())
            .toImage();
    };
    QCoreApplication::processEvents();
    const QImage before = onScreen();

    PaintCounter counter;
    clicked->installEventFilter(&counter);
    int paintsBeforeClick = -1;
    connect(clicked, &QAbstractButton::clicked, this,
            [&counter, &paintsBeforeClick] { paintsBeforeClick = counter.paints; });
    QTest::mousePress(clicked, Qt::LeftButton, {}, clicked->rect().center());
    const int paintsAfterPress = counter.paints;
    QTest::mouseRelease(clicked, Qt::LeftButton, {}, clicked->rect().center());
    QCOMPARE(paintsBeforeClick, paintsAfterPress);
    QTRY_VERIFY(counter.paints > paintsBeforeClick);
    QCoreApplication::processEvents();
    QVERIFY(clicked->updatesEnabled());
    QVERIFY(onScreen() == before);
}

// Without a font that covers Chinese, every caption would be drawn as boxes.
void TestWidget::chineseTextsHaveGlyphs()
{
    Widget window;
    int texts = 0;
    for (QWidget *widget : window.findChildren<QWidget *>()) {
        QString text;
        if (auto *button = qobject_cast<QAbstractButton *>(widget))
            text = button->text();
        else if (auto *label = qobject_cast<QLabel *>(widget))
            text = label->text();
        else if (auto *box = qobject_cast<QGroupBox *>(widget))
            text = box->title();
        text.remove(QLatin1Char('&')).remove(QLatin1Char('\n'));
        if (text.isEmpty())
            continue;
        ++texts;
        // The font Qt draws Chinese text of this widget's font with.
        const QRawFont font = QRawFont::fromFont(widget->font(), QFontDatabase::SimplifiedChinese);
        QVERIFY2(font.isValid(), qPrintable(widget->objectName()));
        for (const uint character : text.toUcs4()) {
            QVERIFY2(font.supportsCharacter(character),
                     qPrintable(QStringLiteral("%1: %2 lacks %3")
                                    .arg(widget->objectName(), font.familyName(),
                                         QString::fromUcs4(&character, 1))));
        }
    }
    QCOMPARE(texts, 89); // 80 captions, 3 controls, the check box, 4 titles and the label
}

void TestWidget::loadStyleSheet_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: no file at all
    QTest::addColumn<QString>("installed");
    QTest::newRow("missing file") << QByteArray() << QString();
    QTest::newRow("plain") << QByteArray("QWidget { color: red; }\r\n")
                           << QStringLiteral("QWidget { color: red; }\r\n");
    QTest::newRow("UTF-8") << QByteArray("/* 音效 */") << QStringLiteral("/* 音效 */");
    QTest::newRow("stops at NUL") << QByteArray("QLabel {}\0QWidget {}", 20)
                                  << QStringLiteral("QLabel {}");
}

void TestWidget::loadStyleSheet()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, installed);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("style.qss"));
    if (!content.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    qApp->setStyleSheet(QStringLiteral("QWidget {}"));
    ::loadStyleSheet(path);
    QCOMPARE(qApp->styleSheet(), installed);
}

// Pixels of `area` that stand out from its most common colour: the ink of
// whatever is drawn on the area's background.
static int inkPixels(const QImage &image, const QRect &area)
{
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb background = 0;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    int ink = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            ink += qAbs(qGray(pixel) - qGray(background)) > 60;
        }
    }
    return ink;
}

// The device selector's open list as the screen shows it under the program's
// style sheet: every row's text stands out from its background, the row under
// the pointer too. The screenshot stays beside the test as device-list.png.
void TestWidget::openDeviceListIsReadable()
{
    ::loadStyleSheet(QStringLiteral("://style.qss"));
    QDir().mkdir(soundFolderPath());
    Widget window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QComboBox *selector = WidgetProbe::ui(window)->comboBox;
    QCOMPARE(selector->count(), 3);

    selector->showPopup();
    QAbstractItemView *list = selector->view();
    QWidget *popup = list->window();
    QVERIFY(QTest::qWaitForWindowExposed(popup));
    for (int row = 0; row < selector->count(); ++row) {
        // The pointer over a row highlights it.
        const QRect rect = list->visualRect(list->model()->index(row, 0));
        QTest::mouseMove(list->viewport(), rect.center());
        QTRY_COMPARE(list->currentIndex().row(), row);
        QTest::qWait(50);
        const QPoint origin = list->viewport()->mapToGlobal(QPoint());
        const QImage shot = popup->screen()
                                ->grabWindow(0, origin.x(), origin.y(), list->viewport()->width(),
                                             list->viewport()->height())
                                .toImage();
        if (row == 1)
            shot.save(QCoreApplication::applicationDirPath() + QStringLiteral("/device-list.png"));
        for (int shown = 0; shown < selector->count(); ++shown) {
            // Inside the row, clear of any frame drawn around the highlight.
            const QRect area =
                list->visualRect(list->model()->index(shown, 0)).adjusted(3, 3, -3, -3) &
                shot.rect();
            QVERIFY2(inkPixels(shot, area) > 60,
                     qPrintable(QStringLiteral("row %1 blank while row %2 is highlighted")
                                    .arg(shown)
                                    .arg(row)));
        }
    }
    selector->hidePopup();
    qApp->setStyleSheet(QString());
}

// Closing runs in a child process, which must end with status 0 before the
// rest of its test function (and the window's destructor) could run.
void TestWidget::closingEndsTheProcessAtOnce()
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TST_WIDGET_CLOSE_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("closeInChild")});
    QVERIFY(child.waitForFinished(20000));
    const QByteArray output = child.readAllStandardOutput();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(output.contains("window closing"), output.constData());
    QVERIFY2(!output.contains("window closed"), output.constData());
}

void TestWidget::closeInChild()
{
    if (qEnvironmentVariableIsEmpty("TST_WIDGET_CLOSE_CHILD"))
        QSKIP("runs in the child process of closingEndsTheProcessAtOnce");
    Widget window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTextStream(stdout) << "window closing" << Qt::endl;
    window.close();
    QTextStream(stdout) << "window closed" << Qt::endl;
}

QTEST_MAIN(TestWidget)
#include "tst_widget.moc"
