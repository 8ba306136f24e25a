// These texts and numbers are fixed: the title "Tambrel BY Vexlow QQ:", the
// resources "://1.ico" and "://1.jpg", the size 765 x 410, the folder "/mp3",
// and in the first run the file-scope downloadCount, the 500 ms tick,
// downloadCount > 78 and "/80", constants of the tick rather than the queue's
// size. tst_widget and tst_downloadflow check them.
#include "widget.h"
#include "ui_widget.h"

#include "bass.h"
#include "mythread.h"
#include "processend.h"
#include "repaintafterclick.h"
#include "settings.h"
#include "soundcatalogue.h"
#include "soundfolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>

QString windowTitleText()
{
    return QStringLiteral("Tambrel BY Vexlow QQ:") + settings::contactNumber();
}

void loadStyleSheet(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    const QByteArray content = file.readAll();
    qApp->setStyleSheet(QString::fromUtf8(content.constData()));
    file.close();
}

Widget::Widget(QWidget *parent) : QWidget(parent), ui(new Ui::Widget)
{
    ui->setupUi(this);
    appDir = QCoreApplication::applicationDirPath();
    soundBase = ::soundBase(appDir);
    setWindowIcon(QIcon(QStringLiteral("://1.ico")));
    setWindowTitle(windowTitleText());
    setFixedSize(765, 410);

    const QString soundFolder = soundBase + QStringLiteral("/mp3");
    if (QDir(soundFolder).exists()) {
        needsDownload = false;
        ui->stackedWidget->setCurrentIndex(1);
    } else {
        needsDownload = true;
        ui->stackedWidget->setCurrentIndex(0);
        makeSoundFolder(soundFolder);
    }

    // The open list draws its rows as an item view, as on Windows. The menu-like
    // rows of the Linux styles paint the highlighted row's text over the style
    // sheet's background in the same colour, so it vanished.
    ui->comboBox->setItemDelegate(new QStyledItemDelegate(ui->comboBox));

    auto *repaintAfterClick = new RepaintAfterClick(this);
    for (QPushButton *button : findChildren<QPushButton *>())
        button->installEventFilter(repaintAfterClick);

    BASS_Init(-1, 44100, 0, nullptr, nullptr);
    BASS_DEVICEINFO device;
    for (DWORD number = 0; BASS_GetDeviceInfo(number, &device); ++number)
        ui->comboBox->addItem(QString::fromUtf8(device.name));

    exclusive = ui->checkBox->isChecked();

    downloadTimer = new QTimer;
    connect(downloadTimer, &QTimer::timeout, this, &Widget::onDownloadTick);
}

Widget::~Widget()
{
    delete ui;
}

// The picture stretched to the window, drawn once per size and kept in the
// pixmap cache: every press and release repaints a button, which paints the
// picture behind it, so no paint stretches it again. It is stretched
// by the same painter call that would draw it onto the window, so the pixels
// are the same; a picture that cannot be loaded draws nothing.
static QPixmap stretchedBackground(const QSize &size)
{
    const QString key =
        QStringLiteral("tambrel-background-%1x%2").arg(size.width()).arg(size.height());
    QPixmap stretched;
    if (QPixmapCache::find(key, &stretched))
        return stretched;
    const QPixmap picture(QStringLiteral("://1.jpg"));
    if (picture.isNull())
        return stretched;
    stretched = QPixmap(size);
    QPainter painter(&stretched);
    painter.drawPixmap(0, 0, size.width(), size.height(), picture);
    painter.end();
    QPixmapCache::insert(key, stretched);
    return stretched;
}

void Widget::paintEvent(QPaintEvent *)
{
    const QPixmap background = stretchedBackground(size());
    if (background.isNull())
        return;
    QPainter painter(this);
    painter.drawPixmap(0, 0, background);
}

// Ends the process at once with status 0, not by exit: exit-time handlers
// (static destructors of Qt, the graphics driver, the web engine) would run
// while the engine's and the audio library's threads still use what they
// destroy, which crashed about one close in thirty.
void Widget::closeEvent(QCloseEvent *)
{
    endProcessNow(0);
}

// Index of the next queue entry to start; touched by onDownloadTick alone.
static int downloadCount = 0;

void Widget::startDownloads()
{
    for (const SoundEntry &entry : soundCatalogue())
        downloadQueue.append(qMakePair(entry.localPath(), downloadUrl(entry)));
    downloadTimer->setInterval(500);
    downloadTimer->start();
}

void Widget::onDownloadTick()
{
    const QPair<QString, QString> &download = downloadQueue.at(downloadCount);
    MyThread *worker = new MyThread(soundBase + download.first, download.second, nullptr);
    worker->start();
    if (downloadCount > 78) {
        downloadTimer->stop();
        ui->stackedWidget->setCurrentIndex(1);
    }
    ++downloadCount;
    ui->label_2->setText(QString::number(downloadCount) + QStringLiteral("/80"));
}
