// The main window's playback: device choice, volume, and the sound player.
// Fixed: the captions "暂停" and "继续" that pause/resume switches between (the
// slot goes by the caption, not by a flag) and the volume as position / 100.
// tst_player and tst_form check them.
#include "ui_widget.h"
#include "widget.h"

#include "bass.h"

// Moves just the newest sound to the chosen output. Sounds started earlier stay on the device they
// have, and with no handle listed, as after stopAll(), the choice does nothing. The combo index is
// passed on as the library's device number, so row 0 has to be the default output and row n output
// n.
void Widget::on_comboBox_currentIndexChanged(int index)
{
    if (channels.isEmpty())
        return;
    // Qt sends index -1 when a combo box has no selection. As a DWORD that becomes 4294967295, a
    // device number past the list, which the library refuses without moving the stream.
    BASS_ChannelSetDevice(channels.last(), DWORD(index));
}

// Qt sends sliderMoved only while the user drags the handle, so setting the slider from code does
// not pass through here. The value goes to every sound on every device, including ones started
// later.
void Widget::on_horizontalSlider_sliderMoved(int position)
{
    // The cast comes before the division because integer division would turn every position below
    // 100 into 0. Position 50 gives 0.5, which the library cubes to a gain of 1/8. Positions
    // outside 0 to 100 are refused and leave the volume as it was.
    BASS_SetVolume(float(position) / 100.0f);
}

// Every sound button ends here. The new stream becomes currentChannel, which the pause and stop
// buttons act on, and is also added to channels so that stopAll() can reach it once a later sound
// has taken its place.
void Widget::playSound(const QString &path)
{
    // This has to come before the new stream is created: stopAll() stops and forgets every listed
    // handle, so a later call would silence the new sound too. Without exclusive the older sounds
    // play on and mix with the new one.
    if (exclusive)
        stopAll();
    // The library expects a UTF-8 path. The byte array is a named local because constData() points
    // into it and must stay valid during the call below.
    const QByteArray file = (soundBase + path).toUtf8();
    // Offset 0 and length 0 select the whole file. A file that cannot be opened or recognised
    // gives handle 0, which is stored like any other: later calls on it do nothing and return
    // FALSE.
    currentChannel = BASS_StreamCreateFile(FALSE, file.constData(), 0, 0, 0);
    // Handles of sounds that have ended stay in the list until stopAll(). Handles are never reused
    // within a run, so an old entry cannot come to name a newer sound.
    channels.append(currentChannel);
    BASS_ChannelPlay(currentChannel, TRUE);
}

// Silences everything started since the list was last cleared. Stopping is final, because the
// library releases the file, so these sounds cannot be resumed and need a new playSound().
void Widget::stopAll()
{
    // The current stream is normally in the list as well and gets stopped a second time by the
    // loop, which the library answers with FALSE and no effect.
    BASS_ChannelStop(currentChannel);
    // qAsConst keeps the loop from detaching, and so copying, Qt's implicitly shared container.
    for (const std::uint32_t channel : qAsConst(channels))
        BASS_ChannelStop(channel);
    // currentChannel keeps its old value, which is harmless: the handle stays valid, but play and
    // pause on it do nothing.
    channels.clear();
}

// Pauses or resumes the current sound only; others that overlap it play on. The button's label is
// the state: "暂停" (pause) means the next click pauses, "继续" (continue) means it resumes. The
// literals compared and set here must therefore stay identical to each other and to the label the
// button starts with.
void Widget::on_pushButton_2_clicked()
{
    if (ui->pushButton_2->text() == QStringLiteral("暂停")) {
        BASS_ChannelPause(currentChannel);
        ui->pushButton_2->setText(QStringLiteral("继续"));
    } else {
        // FALSE resumes from the paused position; TRUE would start the sound over.
        BASS_ChannelPlay(currentChannel, FALSE);
        ui->pushButton_2->setText(QStringLiteral("暂停"));
    }
}

// Stops only the newest sound, for good. Its handle remains in channels, where a later stopAll()
// stops it again without effect.
void Widget::on_pushButton_4_clicked()
{
    BASS_ChannelStop(currentChannel);
}

// Only records the choice. Sounds already overlapping play on until the next playSound() reads the
// flag.
void Widget::on_checkBox_clicked()
{
    exclusive = ui->checkBox->isChecked();
}

void Widget::on_pushButton_6_clicked()
{
    stopAll();
}
