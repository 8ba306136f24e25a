// These names are fixed; do not tidy them: windowTitleText, loadStyleSheet,
// the class Widget with its members needsDownload, ui, currentChannel,
// channels, downloadQueue, exclusive, appDir and downloadTimer in that order,
// startDownloads, onDownloadTick (connected by pointer, not a slot),
// playSound, stopAll, and the 86 private slots below in their order, each
// on_<object name>_<signal> of a control in widget.ui, whose names are fixed
// too. tst_form checks the slot table and the controls; the other tests reach
// the members through tests/support/widgetprobe.h.
#pragma once

#include <QPair>
#include <QString>
#include <QVector>
#include <QWidget>

#include <cstdint>

class QTimer;
struct WidgetProbe;
namespace Ui {
class Widget;
}

// "Tambrel BY Vexlow QQ:" followed directly by the contact number setting; the
// title of both windows.
QString windowTitleText();

// Installs the text of the style-sheet file at path as the application's style
// sheet. A file that cannot be read leaves the toolkit's default look.
void loadStyleSheet(const QString &path);

// The main window: the sound board, its playback controls and the waiting page
// of the first run. Every member lives on the GUI thread.
class Widget : public QWidget
{
    Q_OBJECT

public:
    explicit Widget(QWidget *parent = nullptr);
    ~Widget() override;

    // True when the sound folder was missing at construction and had to be
    // created: the first run, whose files startDownloads() fetches.
    bool needsDownload = false;

    // Queues the 80 downloads and starts the timer that starts one every 500 ms.
    void startDownloads();

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_comboBox_currentIndexChanged(int index);
    void on_horizontalSlider_sliderMoved(int position);
    void on_pushButton_101_clicked();
    void on_pushButton_102_clicked();
    void on_pushButton_103_clicked();
    void on_pushButton_104_clicked();
    void on_pushButton_105_clicked();
    void on_pushButton_106_clicked();
    void on_pushButton_107_clicked();
    void on_pushButton_108_clicked();
    void on_pushButton_109_clicked();
    void on_pushButton_110_clicked();
    void on_pushButton_111_clicked();
    void on_pushButton_112_clicked();
    void on_pushButton_113_clicked();
    void on_pushButton_114_clicked();
    void on_pushButton_115_clicked();
    void on_pushButton_116_clicked();
    void on_pushButton_117_clicked();
    void on_pushButton_118_clicked();
    void on_pushButton_119_clicked();
    void on_pushButton_120_clicked();
    void on_pushButton_201_clicked();
    void on_pushButton_202_clicked();
    void on_pushButton_203_clicked();
    void on_pushButton_204_clicked();
    void on_pushButton_205_clicked();
    void on_pushButton_206_clicked();
    void on_pushButton_207_clicked();
    void on_pushButton_208_clicked();
    void on_pushButton_209_clicked();
    void on_pushButton_210_clicked();
    void on_pushButton_211_clicked();
    void on_pushButton_212_clicked();
    void on_pushButton_213_clicked();
    void on_pushButton_214_clicked();
    void on_pushButton_215_clicked();
    void on_pushButton_216_clicked();
    void on_pushButton_217_clicked();
    void on_pushButton_218_clicked();
    void on_pushButton_219_clicked();
    void on_pushButton_220_clicked();
    void on_pushButton_301_clicked();
    void on_pushButton_302_clicked();
    void on_pushButton_303_clicked();
    void on_pushButton_304_clicked();
    void on_pushButton_305_clicked();
    void on_pushButton_306_clicked();
    void on_pushButton_307_clicked();
    void on_pushButton_308_clicked();
    void on_pushButton_309_clicked();
    void on_pushButton_310_clicked();
    void on_pushButton_311_clicked();
    void on_pushButton_312_clicked();
    void on_pushButton_313_clicked();
    void on_pushButton_314_clicked();
    void on_pushButton_315_clicked();
    void on_pushButton_316_clicked();
    void on_pushButton_317_clicked();
    void on_pushButton_318_clicked();
    void on_pushButton_319_clicked();
    void on_pushButton_320_clicked();
    void on_pushButton_401_clicked();
    void on_pushButton_402_clicked();
    void on_pushButton_403_clicked();
    void on_pushButton_404_clicked();
    void on_pushButton_405_clicked();
    void on_pushButton_406_clicked();
    void on_pushButton_407_clicked();
    void on_pushButton_408_clicked();
    void on_pushButton_409_clicked();
    void on_pushButton_410_clicked();
    void on_pushButton_411_clicked();
    void on_pushButton_412_clicked();
    void on_pushButton_413_clicked();
    void on_pushButton_414_clicked();
    void on_pushButton_415_clicked();
    void on_pushButton_416_clicked();
    void on_pushButton_417_clicked();
    void on_pushButton_418_clicked();
    void on_pushButton_419_clicked();
    void on_pushButton_420_clicked();
    void on_pushButton_2_clicked();
    void on_pushButton_4_clicked();
    void on_checkBox_clicked();
    void on_pushButton_6_clicked();

private:
    friend struct WidgetProbe; // tests read the player's and the download's state

    void onDownloadTick();
    void playSound(const QString &path);
    void stopAll();

    Ui::Widget *ui;
    std::uint32_t currentChannel = 0;               // the stream created last; 0 names none
    QVector<std::uint32_t> channels;                // every stream created since the last stop-all
    QVector<QPair<QString, QString>> downloadQueue; // (local path, URL) in catalogue order
    bool exclusive = false;                         // a new sound first stops all others
    QString appDir;
    QString soundBase;               // the folder whose mp3/ holds the sounds; see soundfolder.h
    QTimer *downloadTimer = nullptr; // never deleted: it lives as long as the process
};
