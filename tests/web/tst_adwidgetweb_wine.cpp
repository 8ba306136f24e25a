// The Windows build's web panel under Wine (adwidgetwebshow.exe), watched
// from outside on a private X server with a window manager, against a
// loopback page server: the window the user sees, what the control asked the
// server for, and that nothing else comes up.
//
// Wine has no Gecko here: the control loads its document engine, which finds
// none and draws nothing, so the page's scripts never run. What this shows is
// that the control opens its address once, in a window of the panel's, and
// that neither it nor Wine raises a window of its own on the way.
#include "desktop.h"
#include "httpserver.h"
#include "testfiles.h"
#include "wineprogram.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString title = QStringLiteral("Tambrel BY Vexlow QQ:20261216");

// Everything a page can do to raise a box or a window without a click.
const char hostilePage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>hostile</title></head><body>
<a id="dl" href="/other/payload.bin" download="payload.bin">x</a>
<script>
alert('alert');
confirm('confirm');
prompt('prompt', 'default');
window.open('/other/popup.html', '_blank');
try { window.showModalDialog('/other/popup.html'); } catch (e) {}
window.print();
document.getElementById('dl').click();
setTimeout(function () { window.close(); }, 100);
setTimeout(function () { location.href = 'mailto:someone@example.invalid'; }, 200);
noSuchFunction();
</script></body></html>
)";

struct ShownWindow
{
    QString id;
    QSize size;
    QString title;
};

// Every window the window manager manages, from wmctrl -l -G.
QList<ShownWindow> shownWindows()
{
    QList<ShownWindow> windows;
    const QString listing = QString::fromUtf8(
        desktop::runTool(QStringLiteral("wmctrl"), {QStringLiteral("-l"), QStringLiteral("-G")})
            .value_or(QByteArray()));
    static const QRegularExpression line(
        QStringLiteral("^(0x[0-9a-f]+) +-?\\d+ +-?\\d+ +-?\\d+ +(\\d+) +(\\d+) +\\S+ (.*)$"));
    for (const QString &text : listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = line.match(text);
        if (match.hasMatch())
            windows << ShownWindow{match.captured(1),
                                   QSize(match.captured(2).toInt(), match.captured(3).toInt()),
                                   match.captured(4)};
    }
    return windows;
}

QStringList describe(const QList<ShownWindow> &windows)
{
    QStringList lines;
    for (const ShownWindow &window : windows)
        lines << QStringLiteral("%1 %2x%3 \"%4\"")
                     .arg(window.id)
                     .arg(window.size.width())
                     .arg(window.size.height())
                     .arg(window.title);
    return lines;
}

} // namespace

class TestADWidgetWebWine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void showsPageOnceAndNothingElse_data();
    void showsPageOnceAndNothingElse();

private:
    // Runs a Wine tool in the prefix and waits for it.
    bool runWine(const QString &program, const QStringList &arguments, int ms);
    QString output() const;

    QString launcher;
    QTemporaryDir dir;
    QProcessEnvironment environment;
    QProcess panel;
    QScopedPointer<TestHttpServer> server;
};

bool TestADWidgetWebWine::runWine(const QString &program, const QStringList &arguments, int ms)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    // Wine's helper processes would keep a pipe open after the tool ends.
    process.setStandardOutputFile(dir.filePath(QStringLiteral("wine.log")), QIODevice::Append);
    process.setStandardErrorFile(dir.filePath(QStringLiteral("wine.log")), QIODevice::Append);
    process.start(program, arguments);
    return process.waitForFinished(ms) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

QString TestADWidgetWebWine::output() const
{
    return QString::fromUtf8(testfiles::readFile(dir.filePath(QStringLiteral("panel.log"))));
}

void TestADWidgetWebWine::initTestCase()
{
    launcher = WineProgram::windowsBuild() + QStringLiteral("/tests/web/adwidgetwebshow-wine");
    const QString missing = WineProgram::missing(launcher);
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    QVERIFY(dir.isValid());
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "needs an X server (xvfb-run)");
    // Close buttons and "stay on top" mean something only to a window manager.
    QVERIFY(desktop::startWindowManager());

    QVERIFY(testfiles::writeFile(dir.filePath(QStringLiteral("pages/other/qorvexal.html")),
                                 "<!doctype html><meta charset=\"utf-8\"><title>page</title>"
                                 "<body>page</body>"));
    QVERIFY(testfiles::writeFile(dir.filePath(QStringLiteral("pages/other/hostile.html")),
                                 hostilePage));
    QVERIFY(testfiles::writeFile(dir.filePath(QStringLiteral("pages/other/popup.html")),
                                 "<!doctype html><title>popup</title>"));
    QVERIFY(testfiles::writeFile(dir.filePath(QStringLiteral("pages/other/payload.bin")),
                                 QByteArray(100000, 'x')));
    server.reset(new TestHttpServer(dir.filePath(QStringLiteral("pages"))));
    QVERIFY2(server->start(), qPrintable(server->errorString()));

    // A prefix of the test's own. Without WINEDLLOVERRIDES (which the Windows
    // pass sets for its other programs) the prefix registers Wine's document
    // engine and the control loads it as on Windows, Gecko lookup and all:
    // whatever Wine would show for the missing Gecko, this test would see.
    environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("WINEDLLOVERRIDES"));
    environment.insert(QStringLiteral("WINEPREFIX"), dir.filePath(QStringLiteral("prefix")));
    environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    QVERIFY2(runWine(QStringLiteral("/usr/lib/wine/wine64"),
                     {QStringLiteral("wineboot"), QStringLiteral("--init")}, 120000),
             "wineboot failed");
    // wineboot's own progress window is gone before the cases look.
    QVERIFY(runWine(QStringLiteral("/usr/lib/wine/wineserver64"), {QStringLiteral("-w")}, 60000));
    QCOMPARE(describe(shownWindows()), QStringList());
}

void TestADWidgetWebWine::cleanup()
{
    if (panel.state() != QProcess::NotRunning) {
        runWine(QStringLiteral("/usr/lib/wine/wineserver64"), {QStringLiteral("-k")}, 10000);
        panel.kill();
        panel.waitForFinished(5000);
    }
}

void TestADWidgetWebWine::cleanupTestCase()
{
    if (dir.isValid() && !environment.isEmpty())
        runWine(QStringLiteral("/usr/lib/wine/wineserver64"), {QStringLiteral("-k")}, 10000);
}

void TestADWidgetWebWine::showsPageOnceAndNothingElse_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<bool>("serverUp");

    QTest::newRow("page") << QStringLiteral("qorvexal") << true;
    // Script errors, dialogs, pop-ups, printing, a download, window.close()
    // and a link to another program.
    QTest::newRow("hostile page") << QStringLiteral("hostile") << true;
    QTest::newRow("no page server") << QStringLiteral("qorvexal") << false;
}

void TestADWidgetWebWine::showsPageOnceAndNothingElse()
{
    QFETCH(QString, page);
    QFETCH(bool, serverUp);

    // The origin reaches the program only through Wine's copy of the
    // environment, and the request only through the control.
    QString origin = server->baseUrl();
    if (!serverUp) {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        origin = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
    }
    QProcessEnvironment programEnvironment = environment;
    programEnvironment.insert(QStringLiteral("TAMBREL_PAGE_ORIGIN"), origin);
    panel.setProcessEnvironment(programEnvironment);
    panel.setStandardOutputFile(dir.filePath(QStringLiteral("panel.log")));
    panel.setStandardErrorFile(dir.filePath(QStringLiteral("panel.log")), QIODevice::Append);
    const int requestsBefore = server->requests().size();
    panel.start(launcher, {title, page});
    QVERIFY(panel.waitForStarted(10000));

    QTRY_VERIFY2_WITH_TIMEOUT(!shownWindows().isEmpty(), qPrintable(output()), 60000);
    const QString wanted = QStringLiteral("GET /other/%1.html").arg(page);
    if (serverUp)
        QTRY_VERIFY2_WITH_TIMEOUT(server->requests().mid(requestsBefore).contains(wanted),
                                  qPrintable(output()), 30000);
    // Time for whatever else would come: pop-ups, boxes, another request.
    QTest::qWait(4000);

    const QList<ShownWindow> windows = shownWindows();
    QCOMPARE(describe(windows),
             QStringList{QStringLiteral("%1 625x413 \"%2\"").arg(windows.value(0).id, title)});
    const QString state = QString::fromUtf8(
        desktop::runTool(QStringLiteral("xprop"), {QStringLiteral("-id"), windows.first().id,
                                                   QStringLiteral("_NET_WM_STATE")})
            .value_or(QByteArray()));
    QVERIFY2(state.contains(QLatin1String("_NET_WM_STATE_ABOVE")), qPrintable(state));
    QCOMPARE(server->requests().mid(requestsBefore),
             serverUp ? QStringList{wanted} : QStringList());

    // The control covers the panel: its corners and middle look alike, where
    // a control left at another size shows the bare window beside it.
    const QImage shown = desktop::grab({windows.first().id, windows.first().size});
    QCOMPARE(shown.size(), QSize(625, 413));
    const QRgb middle = shown.pixel(312, 206);
    for (const QPoint &corner : {QPoint(2, 2), QPoint(622, 2), QPoint(2, 410), QPoint(622, 410)})
        QCOMPARE(shown.pixel(corner), middle);

    QString shot = QString::fromLatin1(QTest::currentDataTag());
    shot.replace(QLatin1Char(' '), QLatin1Char('-'));
    desktop::runTool(QStringLiteral("import"),
                     {QStringLiteral("-window"), QStringLiteral("root"),
                      QCoreApplication::applicationDirPath() + QLatin1Char('/') + shot +
                          QStringLiteral(".png")});

    QVERIFY(desktop::runTool(QStringLiteral("wmctrl"),
                             {QStringLiteral("-i"), QStringLiteral("-c"), windows.first().id}));
    QVERIFY2(panel.waitForFinished(30000), qPrintable(output()));
    QCOMPARE(panel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(panel.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(describe(shownWindows()), QStringList(), 10000);
}

QTEST_GUILESS_MAIN(TestADWidgetWebWine)

#include "tst_adwidgetweb_wine.moc"
