/*
 * Drives a real ADWidgetWeb against pages from a test server and checks what can be seen from
 * outside: requests received, windows shown, programs launched and files left on disk. main()
 * points HOME and the XDG folders at an empty temporary tree before the application object exists,
 * initTestCase() writes the pages and publishes the server's address in TAMBREL_PAGE_ORIGIN, and
 * the tests build a panel and load it through showPanel(). cleanup() then looks for leftover
 * windows and files after each test, so part of what a test proves is checked there.
 */
#include "adwidgetweb.h"
#include "httpserver.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebEngineView>
#include <QWindow>
#include <QtTest>

#include <unistd.h>

namespace {

const QString title = QStringLiteral("Tambrel BY Vexlow QQ:20261216");

// Runs first, alone: every script dialog the page can raise without a click,
// a pop-up, printing, a download, a geolocation request and a link the engine
// would hand to another program. Then, on the test's click, what needs one: a
// file chooser, full screen, a pop-up with a gesture and a leave-page question.
const char hostilePage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>start</title></head>
<body style="margin:0"><div style="position:fixed;left:0;top:0;right:0;bottom:0"></div>
<input type="file" id="file"><a id="dl" href="/other/payload.bin" download="payload.bin">x</a>
<script>
const seen = [];
alert('alert');
seen.push('confirm=' + confirm('confirm'));
seen.push('prompt=' + prompt('prompt', 'default'));
window.open('/other/popup.html', '_blank');
window.print();
document.getElementById('dl').click();
location.href = 'mailto:someone@example.invalid';
navigator.geolocation.getCurrentPosition(
    () => { seen.push('geo=granted'); document.title = 'armed'; },
    (e) => { seen.push('geo=' + e.code); document.title = 'armed'; });
document.body.addEventListener('click', async () => {
    document.getElementById('file').click();
    window.open('/other/popup.html', '_blank');
    try { await document.documentElement.requestFullscreen(); seen.push('fs=granted'); }
    catch (e) { seen.push('fs=refused'); }
    window.addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'stay'; });
    document.title = 'done ' + seen.join(' ');
    location.href = '/other/away.html';
}, { once: true });
</script></body></html>
)";

// Everything a page can ask to keep: cookies, web storage and a database.
const char storagePage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>start</title></head><body><script>
document.cookie = 'kept=1; max-age=31536000; path=/';
localStorage.setItem('kept', 'x'.repeat(100000));
const open = indexedDB.open('kept', 1);
open.onupgradeneeded = () => open.result.createObjectStore('s');
open.onsuccess = () => {
    const tx = open.result.transaction('s', 'readwrite');
    tx.objectStore('s').put('x'.repeat(100000), 'k');
    tx.oncomplete = () => { document.title = 'stored ' + document.cookie; };
};
</script></body></html>
)";

// A failed check marks the running test as failed but returns from this helper alone; the caller
// carries on.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

// Files under dir, but for the GL driver's shader cache, which any program
// that draws with OpenGL fills.
QStringList filesUnder(const QString &dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (!file.contains(QLatin1String("/mesa_shader_cache/")))
            files << file;
    }
    return files;
}

QList<QWidget *> visibleTopLevelWidgets()
{
    QList<QWidget *> shown;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible())
            shown << widget;
    }
    return shown;
}

QList<QWindow *> visibleTopLevelWindows()
{
    QList<QWindow *> shown;
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        if (window->isVisible())
            shown << window;
    }
    return shown;
}

} // namespace

class TestADWidgetWeb : public QObject
{
    Q_OBJECT

public:
    explicit TestADWidgetWeb(const QString &home) : home(home) {}

private slots:
    void initTestCase();
    void cleanup();

    void opensItsPageOnceInFixedOnTopWindow();
    void hostilePageOpensNoWindow();
    void comesUpWithoutPageServer();
    void keepsNothingThePageStores();

private:
    // Returned rather than asserted, because the tests expect different ends:
    // comesUpWithoutPageServer() wants Failed where the ordinary pages want Loaded.
    enum class Load
    {
        NoView,
        TimedOut,
        Failed,
        Loaded
    };
    // Shows the panel and waits until its view has finished loading.
    Load showPanel(ADWidgetWeb &panel);

    QString home;
    QTemporaryDir pages;
    // Declared after pages, so it is destroyed first, while the folder it was given still exists.
    QScopedPointer<TestHttpServer> server;
};

void TestADWidgetWeb::initTestCase()
{
    QVERIFY(pages.isValid());
    writeFile(pages.filePath("other/qorvexal.html"),
              "<!doctype html><html><head><meta charset=\"utf-8\"><title>page</title></head>"
              "<body>page</body></html>");
    writeFile(pages.filePath("other/hostile.html"), hostilePage);
    writeFile(pages.filePath("other/storage.html"), storagePage);
    writeFile(pages.filePath("other/popup.html"), "<!doctype html><title>popup</title>");
    writeFile(pages.filePath("other/away.html"), "<!doctype html><title>away</title>");
    writeFile(pages.filePath("other/payload.bin"), QByteArray(100000, 'x'));

    server.reset(new TestHttpServer(pages.path()));
    QVERIFY2(server->start(), qPrintable(server->errorString()));
    qputenv("TAMBREL_PAGE_ORIGIN", server->baseUrl().toUtf8());
}

// The engine writes nothing under the user's folders, whatever the page did.
void TestADWidgetWeb::cleanup()
{
    // Panels are locals of the tests, so by now their destructors have run and no top-level widget
    // may still be visible.
    QCOMPARE(visibleTopLevelWidgets(), QList<QWidget *>());
    const QStringList written = filesUnder(home);
    QVERIFY2(written.isEmpty(), qPrintable(written.join(' ')));
}

TestADWidgetWeb::Load TestADWidgetWeb::showPanel(ADWidgetWeb &panel)
{
    auto *view = panel.findChild<QWebEngineView *>();
    if (!view)
        return Load::NoView;
    QSignalSpy finished(view, &QWebEngineView::loadFinished);
    panel.show();
    if (!finished.wait(20000))
        return Load::TimedOut;
    return finished.first().first().toBool() ? Load::Loaded : Load::Failed;
}

void TestADWidgetWeb::opensItsPageOnceInFixedOnTopWindow()
{
    // The server's log runs on across tests, so the count taken here marks where this panel's own
    // requests begin.
    const int requestsBefore = server->requests().size();
    ADWidgetWeb panel(title, QStringLiteral("qorvexal"));
    QCOMPARE(showPanel(panel), Load::Loaded);
    auto *view = panel.findChild<QWebEngineView *>();
    QCOMPARE(view->title(), QStringLiteral("page"));
    // Half a second more gives a second load, if there were one, time to reach the server's log.
    QTest::qWait(500);

    const QStringList requests = server->requests().mid(requestsBefore);
    // Requests outside /other/, such as a browser's own for a favicon, are left out of the
    // comparison.
    QCOMPARE(requests.filter(QStringLiteral("/other/")),
             QStringList{QStringLiteral("GET /other/qorvexal.html")});

    QCOMPARE(panel.size(), QSize(625, 413));
    QCOMPARE(panel.minimumSize(), QSize(625, 413));
    QCOMPARE(panel.maximumSize(), QSize(625, 413));
    QVERIFY(panel.isWindow());
    QVERIFY(panel.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QCOMPARE(panel.windowTitle(), title);
    QVERIFY(panel.windowIcon().availableSizes().contains(QSize(32, 32)));
    QCOMPARE(QRect(view->mapTo(&panel, QPoint(0, 0)), view->size()), panel.rect());
}

// The page collects the answers it gets in its title. The test compares that text, then checks
// windows, the server's log and the launcher mark for effects the page cannot report.
void TestADWidgetWeb::hostilePageOpensNoWindow()
{
    // Beside home rather than in it, because cleanup() fails on files it finds under home.
    const QString launched = QDir(home).filePath("../launched");
    QTemporaryDir bin;
    // Anything the desktop would start for a link leaves a mark instead.
    for (const char *opener : {"xdg-open", "xdg-email", "gio", "kde-open"}) {
        const QString path = bin.filePath(QString::fromLatin1(opener));
        // Adds a line with the script's path and arguments, so a failure leaves a record of which
        // opener ran and for which link.
        writeFile(path, "#!/bin/sh\necho \"$0 $*\" >> '" + launched.toUtf8() + "'\n");
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QByteArray path = qgetenv("PATH");
    // Put in front, so these scripts are found before real openers of the same name.
    qputenv("PATH", bin.path().toUtf8() + ':' + path);

    const int requestsBefore = server->requests().size();
    {
        // The inner block destroys the panel before the log and the mark are read, so requests
        // made up to its end count too.
        ADWidgetWeb panel(title, QStringLiteral("hostile"));
        // The refused mailto: link ends the load as failed; the page goes on.
        QVERIFY(showPanel(panel) != Load::TimedOut);
        auto *view = panel.findChild<QWebEngineView *>();
        // Both geolocation callbacks set this title, and the page's click listener is in place by
        // the time it shows.
        QTRY_COMPARE_WITH_TIMEOUT(view->title(), QStringLiteral("armed"), 20000);
        QVERIFY(QTest::qWaitForWindowExposed(&panel));

        // Input reaches the page only once its first frame is up: click until it has.
        for (int i = 0; i < 80 && view->title() == QLatin1String("armed"); ++i) {
            // Up to 80 tries of 250 ms make about 20 seconds. The listener is registered with
            // once, so a click too many does not run it again.
            QTest::mouseMove(panel.windowHandle(), QPoint(300, 200));
            QTest::mouseClick(panel.windowHandle(), Qt::LeftButton, {}, QPoint(300, 200));
            QTest::qWait(250);
        }
        QTRY_VERIFY_WITH_TIMEOUT(view->title().startsWith("done"), 20000);
        // confirm() gives false and prompt() null when dismissed, geolocation error code 1 is
        // permission denied, and a rejected requestFullscreen() lands in the catch branch as
        // refused.
        QCOMPARE(view->title(), QStringLiteral("done confirm=false prompt=null geo=1 fs=refused"));
        QTest::qWait(1000);

        QCOMPARE(visibleTopLevelWidgets(), QList<QWidget *>{&panel});
        QCOMPARE(visibleTopLevelWindows(), QList<QWindow *>{panel.windowHandle()});
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(!QApplication::activePopupWidget());
        QVERIFY(!panel.isFullScreen());
    }
    qputenv("PATH", path);

    const QStringList requests = server->requests().mid(requestsBefore);
    QVERIFY2(requests.filter("popup").isEmpty(), qPrintable(requests.join('\n')));
    // The page's beforeunload handler objects to leaving; a request for away.html would mean that
    // it was left all the same.
    QVERIFY2(requests.filter("away").isEmpty(), qPrintable(requests.join('\n')));
    QVERIFY2(!QFile::exists(launched), qPrintable(launched));
}

void TestADWidgetWeb::comesUpWithoutPageServer()
{
    QTcpServer closed;
    // Listening without a port number lets the system pick a free one; once closed, a connection
    // to that port is refused.
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QByteArray origin = "http://127.0.0.1:" + QByteArray::number(closed.serverPort());
    closed.close();

    qputenv("TAMBREL_PAGE_ORIGIN", origin);
    {
        ADWidgetWeb panel(title, QStringLiteral("qorvexal"));
        const Load load = showPanel(panel);
        // Restored before the comparison, because a failing QCOMPARE returns at once and later
        // tests would load from the dead address.
        qputenv("TAMBREL_PAGE_ORIGIN", server->baseUrl().toUtf8());
        QCOMPARE(load, Load::Failed);
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QCOMPARE(visibleTopLevelWidgets(), QList<QWidget *>{&panel});
        QCOMPARE(panel.size(), QSize(625, 413));
    }
}

// The check for leftovers is in cleanup(), which scans home once this panel is gone.
void TestADWidgetWeb::keepsNothingThePageStores()
{
    ADWidgetWeb panel(title, QStringLiteral("storage"));
    QCOMPARE(showPanel(panel), Load::Loaded);
    auto *view = panel.findChild<QWebEngineView *>();
    // Set only after the database transaction completes, and kept=1 shows that the page can read
    // its cookie, so storage works while the page lives.
    QTRY_COMPARE_WITH_TIMEOUT(view->title(), QStringLiteral("stored kept=1"), 20000);
    // Leaves the engine a second in which delayed writes to disk would appear.
    QTest::qWait(1000);
}

int main(int argc, char *argv[])
{
    // Nothing of the user's may be touched, and nothing written may hide
    // among the user's files: the engine gets empty folders of its own.
    QTemporaryDir root;
    if (!root.isValid())
        return 1;
    const QString home = root.filePath("home");
    const QString runtime = root.filePath("runtime");
    QDir().mkpath(home);
    QDir().mkpath(runtime);
    // The XDG rules want the runtime folder owned by the user with mode 0700.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    // These become folders under home, such as home/XDG_CACHE_HOME, so the scan in cleanup()
    // covers them too.
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(name, QDir(home).filePath(QString::fromLatin1(name)).toUtf8());
    // The engine refuses to start as root while its sandbox is on; the tests
    // run as root in CI containers.
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");

    QApplication app(argc, argv);
    TestADWidgetWeb test(home);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_adwidgetweb.moc"
