/*
 * Drives the program from outside: wmctrl closes and raises its windows, xprop reads their
 * properties, and two page servers record what the panel requested. initTestCase() prepares the
 * program's copy, the pages and the servers once for all cases. Each case calls start(), which
 * fills `windows`, and finishes in closeMainAndExpectCleanEnd(), which notes the helper processes
 * before it closes the main window and then expects them gone.
 */
#include "desktop.h"
#include "httpserver.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <optional>
#include <sys/types.h>
#include <unistd.h>

// The real executable, started the way a user starts it, on a private X
// server with a window manager: how it ends with the web panel in each state.
namespace {

using desktop::Window;

// Runs a short helper program; its output, or nothing when it fails.
std::optional<QString> run(const QString &program, const QStringList &arguments)
{
    const std::optional<QByteArray> output = desktop::runTool(program, arguments);
    if (!output)
        return std::nullopt;
    return QString::fromUtf8(*output);
}

} // namespace

class TestTambrelExit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void closingMainWindowEndsProcess_data();
    void closingMainWindowEndsProcess();
    void closingPanelOnlyHidesIt();

private:
    // Starts the program on origin and waits until both windows are up.
    void start(const QString &origin);
    Window mainWindow() const;
    Window panelWindow() const;
    // Closes the main window; the process must end cleanly, helpers and all.
    void closeMainAndExpectCleanEnd();

    // Holds the program's copy, its home and the pages; declared first, so it is removed after the
    // servers and the process object are gone.
    QTemporaryDir root;
    QString program;
    QString home;
    QScopedPointer<TestHttpServer> loadedServer;
    QScopedPointer<TestHttpServer> stallingServer;
    QProcess app;
    // A snapshot taken by start(); it must be read again after a window closes.
    QList<Window> windows;
    // Noted while the program runs, because orphaned processes get another parent and could no
    // longer be traced to it.
    QList<qint64> helpers;
};

void TestTambrelExit::initTestCase()
{
    QVERIFY(root.isValid());
    QVERIFY2(!qgetenv("DISPLAY").isEmpty(), "needs an X server (xvfb-run)");

    // A copy beside an existing sound folder: no first-run download starts.
    program = root.filePath("app/tambrel");
    QDir().mkpath(root.filePath("app/mp3"));
    QVERIFY(QFile::copy(TAMBREL_EXECUTABLE, program));
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));

    home = root.filePath("home");
    QDir().mkpath(home);

    // The page finishes loading, then reports it; the other one never finishes.
    QVERIFY(testfiles::writeFile(root.filePath("loaded/other/qorvexal.html"),
                                 "<!doctype html><meta charset=\"utf-8\"><title>page</title>"
                                 "<body onload=\"fetch('/other/onload')\">page</body>"));
    QVERIFY(testfiles::writeFile(root.filePath("stalling/other/qorvexal.html"),
                                 "<!doctype html><meta charset=\"utf-8\"><title>page</title>"
                                 "<body>page<script src=\"/_hostile/stall\"></script></body>"));
    loadedServer.reset(new TestHttpServer(root.filePath("loaded")));
    QVERIFY2(loadedServer->start(), qPrintable(loadedServer->errorString()));
    stallingServer.reset(new TestHttpServer(root.filePath("stalling")));
    QVERIFY2(stallingServer->start(), qPrintable(stallingServer->errorString()));

    // Close buttons and "stay on top" mean something only to a window manager.
    QVERIFY(desktop::startWindowManager());
}

void TestTambrelExit::cleanup()
{
    if (app.state() != QProcess::NotRunning) {
        app.kill();
        app.waitForFinished();
    }
    // Whatever a failed case left behind is ours to end.
    for (qint64 pid : qAsConst(helpers)) {
        // The name is checked as well because a pid may since have passed to another process. The
        // prefix is the first 15 characters of QtWebEngineProcess, which is as much as Linux keeps
        // of a process name.
        if (desktop::isRunning(pid) && desktop::commandOf(pid).startsWith("QtWebEngineProc"))
            ::kill(pid_t(pid), SIGKILL);
    }
    helpers.clear();
}

void TestTambrelExit::start(const QString &origin)
{
    QProcessEnvironment environment = desktop::programEnvironment();
    environment.insert("TAMBREL_PAGE_ORIGIN", origin);
    environment.insert("HOME", home);
    // These would take precedence over HOME and lead the program to the settings and cache of
    // whoever runs the test.
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        environment.remove(name);
    app.setProcessEnvironment(environment);
    app.setWorkingDirectory(root.path());
    app.start(program, QStringList());
    QVERIFY(app.waitForStarted());
    // The assignment is repeated at each poll, so `windows` ends up holding the list that had two
    // entries.
    QTRY_COMPARE_WITH_TIMEOUT((windows = desktop::windowsOf(app.processId())).size(), 2, 20000);
    QVERIFY(mainWindow().size.isValid());
    QCOMPARE(panelWindow().size, QSize(625, 413));
}

// The windows are told apart by size alone: the panel is 625 by 413, and the first window of
// another size counts as the main one.
Window TestTambrelExit::mainWindow() const
{
    for (const Window &window : windows) {
        if (window.size != QSize(625, 413))
            return window;
    }
    return Window();
}

Window TestTambrelExit::panelWindow() const
{
    for (const Window &window : windows) {
        if (window.size == QSize(625, 413))
            return window;
    }
    return Window();
}

void TestTambrelExit::closeMainAndExpectCleanEnd()
{
    helpers = desktop::descendantsOf(app.processId());
    const bool engineRuns = std::any_of(helpers.begin(), helpers.end(), [](qint64 pid) {
        return desktop::commandOf(pid).startsWith("QtWebEngineProc");
    });
    QVERIFY2(engineRuns, "no engine helper process started");

    // Asks the window manager to close the window, as its close button would. Success here means
    // only that the request was sent, hence the wait that follows.
    QVERIFY(run("wmctrl", {"-i", "-c", mainWindow().id}));
    QVERIFY(app.waitForFinished(15000));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);

    const QString errors = QString::fromUtf8(app.readAllStandardError());
    // A clean exit code does not rule out trouble on the way. "still not deleted" is part of Qt
    // WebEngine's warning about a profile released before its page.
    static const QRegularExpression crash(
        "segmentation|aborted|core dumped|received signal|crash|fatal|check failed|"
        "still not deleted",
        QRegularExpression::CaseInsensitiveOption);
    QVERIFY2(!crash.match(errors).hasMatch(), qPrintable(errors));

    // Lists pid and command, so that a failure names the process left over. It is polled below
    // because helpers may outlive the program for a moment.
    auto running = [this] {
        QStringList left;
        for (qint64 pid : qAsConst(helpers)) {
            if (desktop::isRunning(pid))
                left << QString("%1 %2").arg(pid).arg(desktop::commandOf(pid));
        }
        return left;
    };
    QTRY_COMPARE_WITH_TIMEOUT(running(), QStringList(), 10000);
}

void TestTambrelExit::closingMainWindowEndsProcess_data()
{
    QTest::addColumn<int>("state");
    // The test function switches on the plain numbers, so the order matters: Loading is 0, Loaded
    // is 1, and Failing, 2, falls to its default branch.
    enum
    {
        Loading,
        Loaded,
        Failing
    };
    // Gives nine rows, with the three states taking turns, so a fault that depends on timing has
    // three chances to show in each.
    for (int round = 1; round <= 3; ++round) {
        QTest::addRow("loading #%d", round) << int(Loading);
        QTest::addRow("loaded #%d", round) << int(Loaded);
        QTest::addRow("failing #%d", round) << int(Failing);
    }
}

void TestTambrelExit::closingMainWindowEndsProcess()
{
    QFETCH(int, state);
    switch (state) {
    case 0:
        start(stallingServer->baseUrl());
        QTRY_VERIFY_WITH_TIMEOUT(stallingServer->requests().contains("GET /_hostile/stall"), 20000);
        break;
    case 1: {
        // Counted before the start, so that an earlier row's request cannot pass for this one:
        // with 1 already recorded, the wait is for 2.
        const int before = loadedServer->requests().count("GET /other/onload");
        start(loadedServer->baseUrl());
        QTRY_COMPARE_WITH_TIMEOUT(loadedServer->requests().count("GET /other/onload"), before + 1,
                                  20000);
        break;
    }
    default: {
        // Listening makes the system pick a free port; once it is closed again, connections to
        // that address are refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const QString origin = QString("http://127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
        start(origin);
        // No request arrives anywhere to wait for, so the panel gets a fixed second to fail in.
        QTest::qWait(1000);
        break;
    }
    }
    // A check that fails inside start() returns from start() only; without this the case would go
    // on with windows that may not exist.
    if (QTest::currentTestFailed())
        return;
    closeMainAndExpectCleanEnd();
}

void TestTambrelExit::closingPanelOnlyHidesIt()
{
    start(loadedServer->baseUrl());
    if (QTest::currentTestFailed())
        return;
    const Window panel = panelWindow();
    const Window main = mainWindow();

    // Equal minimum and maximum sizes tell the window manager that the panel cannot be resized.
    const QString hints = run("xprop", {"-id", panel.id, "WM_NORMAL_HINTS"}).value_or(QString());
    QVERIFY2(hints.contains("minimum size: 625 by 413") &&
                 hints.contains("maximum size: 625 by 413"),
             qPrintable(hints));

    // Activating the main window leaves the panel above it.
    run("wmctrl", {"-i", "-a", main.id});
    // Takes what follows the '#', such as "0x1a00007, 0x1c00003", as two numbers. Comparing
    // numbers rather than text keeps leading zeros in an id from mattering.
    auto stacking = [] {
        const QString line =
            run("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"}).value_or(QString());
        QList<qulonglong> ids;
        for (const QString &id : line.mid(line.indexOf('#') + 1).split(',', Qt::SkipEmptyParts))
            ids << id.trimmed().toULongLong(nullptr, 16);
        return ids;
    };
    QTRY_VERIFY_WITH_TIMEOUT(stacking().contains(main.id.toULongLong(nullptr, 16)), 5000);
    QTest::qWait(300);
    // The list runs from bottom to top, so the higher index is the window above. A panel missing
    // from it would give -1 and fail.
    const QList<qulonglong> order = stacking();
    QVERIFY(order.indexOf(panel.id.toULongLong(nullptr, 16)) >
            order.indexOf(main.id.toULongLong(nullptr, 16)));

    QVERIFY(run("wmctrl", {"-i", "-c", panel.id}));
    QTRY_COMPARE_WITH_TIMEOUT(desktop::windowsOf(app.processId()).size(), 1, 10000);
    // Leaves time for a program that quits on the panel's closing to do so before its state is
    // checked.
    QTest::qWait(1000);
    QCOMPARE(app.state(), QProcess::Running);
    windows = desktop::windowsOf(app.processId());
    QCOMPARE(windows.size(), 1);
    QCOMPARE(windows.first().id, main.id);

    // This also requires an engine helper to be running still, although the panel is hidden.
    closeMainAndExpectCleanEnd();
}

// The test opens no window of its own, so it needs no GUI application object.
QTEST_GUILESS_MAIN(TestTambrelExit)

#include "tst_tambrelexit.moc"
