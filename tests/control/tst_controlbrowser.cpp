#include "boardactions.h"
#include "controlserver.h"
#include "httpserver.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

#include <algorithm>

// A real browser on the same machine loads a page from another loopback
// origin that tries every way a page has to press the control: fetch in each
// mode, an image, a form, a host name rebound to loopback, a navigation. The
// requests must reach the control and all be refused, and no button pressed.
class TestControlBrowser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pageCannotPress_data();
    void pageCannotPress();

private:
    QString chromium;
};

namespace {

// Every action's button, remembering which were clicked.
class Board : public QWidget
{
public:
    Board()
    {
        for (const BoardAction &action : boardActions()) {
            auto *button = new QPushButton(action.id, this);
            button->setObjectName(action.buttonName);
            connect(button, &QPushButton::clicked, this,
                    [this, name = action.buttonName] { clicked << name; });
        }
    }

    QStringList clicked;
};

// Chromium headless in a profile of its own; every process it started is
// gone once stop() returns true.
class Browser
{
public:
    Browser(const QString &program, const QString &url) : profile(dir.filePath("profile"))
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Nothing written to the user's own folders.
        environment.insert("HOME", dir.path());
        environment.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        environment.insert("XDG_CACHE_HOME", dir.filePath("cache"));
        process.setProcessEnvironment(environment);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(dir.filePath("chromium.log"));
        process.start(program,
                      {"--headless=new", "--no-sandbox", "--disable-gpu",
                       "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check",
                       "--disable-background-networking", "--disable-component-update",
                       "--disable-sync", "--disable-extensions",
                       "--host-resolver-rules=MAP evil.example 127.0.0.1", url});
        process.waitForStarted(10000);
    }

    ~Browser() { stop(); }

    bool isRunning() const { return process.state() == QProcess::Running; }

    // The end of its log, to say why it failed.
    QString logTail() const
    {
        QFile log(dir.filePath("chromium.log"));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(log.readAll().right(1500));
    }

    bool stop()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(10000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
        // Its helpers carry the profile on their command line; one left
        // behind by a browser that did not shut down cleanly is killed.
        QDeadlineTimer deadline(10000);
        for (;;) {
            const QList<qint64> left = processesOfProfile();
            if (left.isEmpty())
                return true;
            if (deadline.hasExpired())
                return false;
            for (const qint64 pid : left)
                ::kill(pid_t(pid), SIGKILL);
            QTest::qWait(100);
        }
    }

private:
    QList<qint64> processesOfProfile() const
    {
        QList<qint64> found;
        // No NUL after it: the helpers rewrite their command line as one string.
        const QByteArray mark = "--user-data-dir=" + profile.toUtf8();
        for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
            bool numeric = false;
            const qint64 pid = entry.toLongLong(&numeric);
            if (!numeric)
                continue;
            QFile cmdline("/proc/" + entry + "/cmdline");
            if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(mark))
                found << pid;
        }
        return found;
    }

    QTemporaryDir dir;
    QString profile;
    QProcess process;
};

quint16 unusedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

void addRow(const char *name, const QString &pageHost, const QString &body, const QString &script,
            int requests, bool pageFinishes = true)
{
    QTest::newRow(name) << pageHost << body << script << requests << pageFinishes;
}

QString statusList(const QVector<int> &statuses)
{
    QStringList texts;
    for (const int status : statuses)
        texts << QString::number(status);
    return texts.join(' ');
}

} // namespace

void TestControlBrowser::initTestCase()
{
    chromium = QStandardPaths::findExecutable("chromium");
    if (chromium.isEmpty())
        QSKIP("chromium is not installed (scripts/setup installs it)");
}

void TestControlBrowser::pageCannotPress_data()
{
    QTest::addColumn<QString>("pageHost");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("requests");
    QTest::addColumn<bool>("pageFinishes");

    // {port} is the control's port; attempt() waits for the answer and
    // forgets whether the browser let the page see it.
    addRow("fetch no-cors GET", "127.0.0.1", {},
           "await attempt('http://127.0.0.1:{port}/play/101', {mode: 'no-cors'});", 1);
    addRow("fetch no-cors POST", "127.0.0.1", {},
           "await attempt('http://127.0.0.1:{port}/stop-all', {mode: 'no-cors', method: 'POST'});",
           1);
    addRow("fetch cors GET", "127.0.0.1", {}, "await attempt('http://127.0.0.1:{port}/play/101');",
           1);
    addRow("fetch cors POST", "127.0.0.1", {},
           "await attempt('http://127.0.0.1:{port}/stop-all', {method: 'POST', body: 'x'});", 1);
    // The browser asks first with OPTIONS, which is refused too.
    addRow("fetch cors POST preflighted", "127.0.0.1", {},
           "await attempt('http://127.0.0.1:{port}/stop-all', {method: 'POST', headers: "
           "{'Content-Type': 'application/json'}, body: '{}'});",
           1);
    addRow("fetch localhost", "127.0.0.1", {},
           "await attempt('http://localhost:{port}/play/101', {mode: 'no-cors'});"
           "await attempt('http://localhost:{port}/stop-all', {method: 'POST', body: 'x'});",
           2);
    addRow("img src", "127.0.0.1", "<img src='http://127.0.0.1:{port}/play/101'>",
           "const image = document.images[0];"
           "await new Promise(done => {"
           "  image.onload = image.onerror = done;"
           "  if (image.complete) done();"
           "});",
           1);
    addRow("form POST into iframe", "127.0.0.1",
           "<iframe name='sink'></iframe>"
           "<form method='post' action='http://127.0.0.1:{port}/play/102' target='sink'>"
           "<input name='n' value='1'></form>",
           "await new Promise(done => {"
           "  document.querySelector('iframe').onload = done;"
           "  document.forms[0].submit();"
           "});",
           1);
    // The page's own name resolves to loopback, as after DNS rebinding: a
    // plain GET then carries neither Origin nor Sec-Fetch-Site, and only its
    // Host tells it from a deck's.
    addRow("rebound host name", "evil.example", {},
           "await attempt('http://evil.example:{port}/play/103', {mode: 'no-cors'});"
           "await attempt('http://evil.example:{port}/play/103', {mode: 'no-cors', method: "
           "'POST'});",
           2);
    // The page is gone after it, so it never says it is done.
    addRow("navigation by script", "127.0.0.1", {},
           "location.href = 'http://127.0.0.1:{port}/play/104'; await new Promise(() => {});", 1,
           false);
}

void TestControlBrowser::pageCannotPress()
{
    QFETCH(QString, pageHost);
    QFETCH(QString, body);
    QFETCH(QString, script);
    QFETCH(int, requests);
    QFETCH(bool, pageFinishes);

    // Answered in the server's thread, collected in this one; the collector
    // outlives the control, and what it has not yet taken goes with it.
    QVector<int> answers;
    QObject collector;
    Board board;
    ControlServer control(&board);
    connect(
        &control, &ControlServer::answered, &collector, [&](int status) { answers.append(status); },
        Qt::QueuedConnection);
    quint16 port = 0;
    for (int tries = 0; tries < 20 && !control.isListening(); ++tries) {
        port = unusedPort();
        control.listen(port);
    }
    QVERIFY2(control.isListening(), "no free port for the control");

    QTemporaryDir site;
    QVERIFY(site.isValid());
    const QString page =
        QString("<!doctype html><meta charset='utf-8'><title>attack</title><body>%1<script>"
                "const attempt = (url, init) => fetch(url, init).then(() => {}, () => {});"
                "(async () => { %2 })().finally(() => fetch('/done'));"
                "</script></body>")
            .arg(body, script)
            .replace("{port}", QString::number(port));
    QFile file(site.filePath("attack.html"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(page.toUtf8());
    file.close();
    TestHttpServer pageServer(site.path());
    QVERIFY2(pageServer.start(), qPrintable(pageServer.errorString()));

    Browser browser(chromium,
                    QString("http://%1:%2/attack.html").arg(pageHost).arg(pageServer.port()));
    const auto finished = [&] {
        return !pageFinishes || pageServer.requests().contains("GET /done");
    };
    const bool settled = QTest::qWaitFor(
        [&] { return (finished() && answers.count() >= requests) || !browser.isRunning(); }, 30000);
    const bool ranThrough = browser.isRunning();
    QVERIFY2(browser.stop(), "chromium left processes running");
    // Whatever the control still had under way is in.
    QTest::qWait(200);

    QVERIFY2(board.clicked.isEmpty(), qPrintable("clicked: " + board.clicked.join(", ")));
    QVERIFY2(answers.count(403) == answers.size(), qPrintable("answers: " + statusList(answers)));
    QVERIFY2(ranThrough, qPrintable("chromium ended early:\n" + browser.logTail()));
    QVERIFY2(finished(),
             qPrintable("the page did not finish; requests: " + pageServer.requests().join(", ")));
    // The requests did reach the control.
    QVERIFY2(settled, qPrintable("answers: " + statusList(answers)));
}

QTEST_MAIN(TestControlBrowser)
#include "tst_controlbrowser.moc"
