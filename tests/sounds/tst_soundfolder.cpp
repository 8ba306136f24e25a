#include "soundfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#ifndef Q_OS_WIN
#include "soundfolder_posix.h"

#include <sys/stat.h>
#include <unistd.h>
#endif

// Where the sounds live: beside the program, or in the user's data folder
// when the program runs from an installed place; and making that folder.
class TestSoundFolder : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void base_data();
    void base();
#ifndef Q_OS_WIN
    void readsTheEnvironment();
#endif

private:
    std::unique_ptr<QTemporaryDir> temporary;
#ifdef Q_OS_WIN
    std::unique_ptr<QTemporaryDir> programFiles;
#endif
    QString root;
};

#ifdef Q_OS_WIN
// The user's data folder of the sounds on Windows: in QtTest's own corner of
// local application data, which the test mode of QStandardPaths gives.
static QString windowsDataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Tambrel");
}
#endif

void TestSoundFolder::init()
{
    temporary = std::make_unique<QTemporaryDir>();
    QVERIFY(temporary->isValid());
    root = temporary->path();
#ifdef Q_OS_WIN
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(QDir(windowsDataFolder()).removeRecursively());
    programFiles = std::make_unique<QTemporaryDir>(qEnvironmentVariable("ProgramFiles") +
                                                   QStringLiteral("/tambrel-test-XXXXXX"));
    QVERIFY(programFiles->isValid());
#endif
}

void TestSoundFolder::base_data()
{
    QTest::addColumn<QString>("program");  // how the program's folder stands
    QTest::addColumn<QString>("xdg");      // XDG_DATA_HOME, "<root>" for the temporary folder
    QTest::addColumn<QString>("expected"); // "program", "<data>", or the base below <root>
    QTest::addColumn<bool>("canMake");     // whether <base>/mp3 can be made

    const QString program = QStringLiteral("program");
#ifdef Q_OS_WIN
    // Local application data: the XDG variables mean nothing here.
    const QString data = QStringLiteral("<data>");
    QTest::newRow("own writable folder") << "own" << QString() << program << true;
    QTest::newRow("beside our uninstaller") << "uninstaller" << QString() << data << true;
    QTest::newRow("mp3 beside our uninstaller")
        << "uninstaller+mp3" << QString() << program << true;
    QTest::newRow("under Program Files") << "program-files" << QString() << data << true;
    QTest::newRow("mp3 under Program Files") << "program-files+mp3" << QString() << program << true;
#else
    const QString data = QStringLiteral("<root>/data");
    const QString inData = QStringLiteral("<root>/data/tambrel");
    const QString fallback = QStringLiteral("<root>/home/.local/share/tambrel");
    QTest::newRow("own writable folder") << "own" << data << program << true;
    QTest::newRow("mp3 in an installed bin folder") << "bindir+mp3" << data << program << true;
    QTest::newRow("compiled-in bin folder") << "bindir" << data << inData << true;
    QTest::newRow("installed under another prefix") << "prefix" << data << inData << true;
    QTest::newRow("folder without write permission") << "read-only" << data << inData << true;
    QTest::newRow("folder of another user") << "foreign" << data << inData << true;
    QTest::newRow("XDG_DATA_HOME unset") << "bindir" << QString() << fallback << true;
    QTest::newRow("XDG_DATA_HOME relative")
        << "bindir" << QStringLiteral("data") << fallback << true;
    QTest::newRow("XDG_DATA_HOME nested, missing")
        << "bindir" << QStringLiteral("<root>/a/b/c") << QStringLiteral("<root>/a/b/c/tambrel")
        << true;
    QTest::newRow("XDG_DATA_HOME under a plain file")
        << "bindir" << QStringLiteral("<root>/file/data")
        << QStringLiteral("<root>/file/data/tambrel") << false;
#endif
}

void TestSoundFolder::base()
{
    QFETCH(QString, program);
    QFETCH(QString, xdg);
    QFETCH(QString, expected);
    QFETCH(bool, canMake);

    QString programDir = root + QStringLiteral("/program");
    QVERIFY(QDir().mkpath(programDir));
#ifdef Q_OS_WIN
    if (program.startsWith(QLatin1String("program-files")))
        programDir = programFiles->path();
    if (program.startsWith(QLatin1String("uninstaller"))) {
        QFile uninstaller(programDir + QStringLiteral("/uninstall.exe"));
        QVERIFY(uninstaller.open(QIODevice::WriteOnly));
    }
    if (program.endsWith(QLatin1String("+mp3")))
        QVERIFY(QDir().mkdir(programDir + QStringLiteral("/mp3")));
    expected.replace(QLatin1String("<data>"), windowsDataFolder());
    const QString base = soundBase(programDir);
#else
    InstallLayout layout = builtInstallLayout();
    layout.binDir = root + QStringLiteral("/not-installed");
    if (program.startsWith(QLatin1String("bindir")))
        layout.binDir = programDir;
    if (program == QLatin1String("bindir+mp3"))
        QVERIFY(QDir().mkdir(programDir + QStringLiteral("/mp3")));
    if (program == QLatin1String("prefix")) {
        programDir = root + QStringLiteral("/opt/bin");
        QVERIFY(QDir().mkpath(programDir));
        const QString entry = QDir::cleanPath(programDir + QLatin1Char('/') + layout.desktopEntry);
        QVERIFY(entry.startsWith(root + QStringLiteral("/opt/")));
        QVERIFY(QDir().mkpath(QFileInfo(entry).path()));
        QFile file(entry);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    if (program == QLatin1String("read-only"))
        QVERIFY(QFile::setPermissions(programDir, QFile::ReadOwner | QFile::ExeOwner));
    if (program == QLatin1String("foreign")) {
        if (geteuid() == 0)
            QCOMPARE(chown(QFile::encodeName(programDir).constData(), 65534, 65534), 0);
        else
            programDir = QStringLiteral("/");
    }
    {
        QFile plain(root + QStringLiteral("/file"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
    }

    xdg.replace(QLatin1String("<root>"), root);
    expected.replace(QLatin1String("<root>"), root);

    const QString home = root + QStringLiteral("/home");
    const QString base = soundBase(programDir, layout, xdg, home);
#endif
    if (expected == QLatin1String("program"))
        expected = programDir;
    QCOMPARE(base, expected);

    const QString folder = base + QStringLiteral("/mp3");
    if (!QFileInfo(folder).isDir()) {
        QStringList missing; // made for the data folder: the user's alone
        for (QString parent = base; !QFileInfo::exists(parent); parent = QFileInfo(parent).path())
            missing << parent;
        QCOMPARE(makeSoundFolder(folder), canMake);
        QCOMPARE(QFileInfo(folder).isDir(), canMake);
        for (const QString &parent : qAsConst(missing)) {
            QCOMPARE(QFileInfo(parent).isDir(), canMake);
#ifndef Q_OS_WIN
            struct stat status;
            QCOMPARE(::stat(QFile::encodeName(parent).constData(), &status), canMake ? 0 : -1);
            if (canMake)
                QCOMPARE(status.st_mode & 0777, mode_t(0700));
#endif
        }
    }
    // The next start finds the folder and decides the same.
#ifdef Q_OS_WIN
    QCOMPARE(soundBase(programDir), base);
#else
    QCOMPARE(soundBase(programDir, layout, xdg, home), base);
#endif
}

#ifndef Q_OS_WIN
// The one-argument form reads XDG_DATA_HOME and HOME.
void TestSoundFolder::readsTheEnvironment()
{
    const QString programDir = root + QStringLiteral("/program");
    QVERIFY(QDir().mkdir(programDir));
    QVERIFY(QFile::setPermissions(programDir, QFile::ReadOwner | QFile::ExeOwner));
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(root));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root + QStringLiteral("/xdg")));
    QCOMPARE(soundBase(programDir), root + QStringLiteral("/xdg/tambrel"));
    qputenv("XDG_DATA_HOME", "relative/xdg");
    QCOMPARE(soundBase(programDir), root + QStringLiteral("/.local/share/tambrel"));
    qunsetenv("XDG_DATA_HOME");
    QCOMPARE(soundBase(programDir), root + QStringLiteral("/.local/share/tambrel"));
    qputenv("HOME", savedHome);
}
#endif

QTEST_GUILESS_MAIN(TestSoundFolder)
#include "tst_soundfolder.moc"
