// The slots of the 80 sound buttons, one per sound, each playing
// "/mp3/<number>.mp3" of its catalogue entry. Fixed: the slot names, which
// Qt's auto-connection ties to the Designer names of widget.ui. tst_player and
// tst_form check them.
#include "widget.h"

#include "soundcatalogue.h"

// Nothing here connects the slot explicitly: setupUi() in the Widget constructor matches it by
// name to the clicked signal of the control pushButton_101. Renaming the slot or the control alone
// still compiles, but the button then plays nothing and Qt gives at most a run-time warning.
void Widget::on_pushButton_101_clicked()
{
    // playSound() puts soundBase in front of the entry's path, so this press opens soundBase +
    // "/mp3/101.mp3". startDownloads() builds its queue from the same localPath(), which keeps the
    // place a sound is fetched to and the place it is played from in step.
    playSound(soundEntry(101).localPath());
}

void Widget::on_pushButton_102_clicked()
{
    // The number must repeat the one in the slot's name. The compiler does not check this: 101
    // here would build and make two buttons play the same sound.
    playSound(soundEntry(102).localPath());
}

void Widget::on_pushButton_103_clicked()
{
    playSound(soundEntry(103).localPath());
}

void Widget::on_pushButton_104_clicked()
{
    playSound(soundEntry(104).localPath());
}

void Widget::on_pushButton_105_clicked()
{
    // Each press creates a new stream instead of rewinding an earlier one. With exclusive off, two
    // quick presses therefore sound over each other, and channels gains two handles.
    playSound(soundEntry(105).localPath());
}

void Widget::on_pushButton_106_clicked()
{
    playSound(soundEntry(106).localPath());
}

void Widget::on_pushButton_107_clicked()
{
    playSound(soundEntry(107).localPath());
}

void Widget::on_pushButton_108_clicked()
{
    playSound(soundEntry(108).localPath());
}

void Widget::on_pushButton_109_clicked()
{
    playSound(soundEntry(109).localPath());
}

void Widget::on_pushButton_110_clicked()
{
    playSound(soundEntry(110).localPath());
}

void Widget::on_pushButton_111_clicked()
{
    playSound(soundEntry(111).localPath());
}

void Widget::on_pushButton_112_clicked()
{
    playSound(soundEntry(112).localPath());
}

void Widget::on_pushButton_113_clicked()
{
    playSound(soundEntry(113).localPath());
}

void Widget::on_pushButton_114_clicked()
{
    playSound(soundEntry(114).localPath());
}

void Widget::on_pushButton_115_clicked()
{
    playSound(soundEntry(115).localPath());
}

void Widget::on_pushButton_116_clicked()
{
    playSound(soundEntry(116).localPath());
}

void Widget::on_pushButton_117_clicked()
{
    playSound(soundEntry(117).localPath());
}

void Widget::on_pushButton_118_clicked()
{
    playSound(soundEntry(118).localPath());
}

void Widget::on_pushButton_119_clicked()
{
    playSound(soundEntry(119).localPath());
}

void Widget::on_pushButton_120_clicked()
{
    playSound(soundEntry(120).localPath());
}

// Numbers jump from 120 to 201: the hundreds digit runs from 1 to 4 and the last two digits from
// 01 to 20, which gives 4 x 20 = 80 sounds. Code that walks the sounds cannot simply count from
// 101 to 420.
void Widget::on_pushButton_201_clicked()
{
    // With exclusive on, playSound() calls stopAll() before it opens the file. If 101 and 102 are
    // sounding, this press silences both, and channels then holds just the new handle.
    playSound(soundEntry(201).localPath());
}

void Widget::on_pushButton_202_clicked()
{
    playSound(soundEntry(202).localPath());
}

void Widget::on_pushButton_203_clicked()
{
    playSound(soundEntry(203).localPath());
}

void Widget::on_pushButton_204_clicked()
{
    playSound(soundEntry(204).localPath());
}

void Widget::on_pushButton_205_clicked()
{
    playSound(soundEntry(205).localPath());
}

void Widget::on_pushButton_206_clicked()
{
    playSound(soundEntry(206).localPath());
}

void Widget::on_pushButton_207_clicked()
{
    playSound(soundEntry(207).localPath());
}

void Widget::on_pushButton_208_clicked()
{
    playSound(soundEntry(208).localPath());
}

void Widget::on_pushButton_209_clicked()
{
    playSound(soundEntry(209).localPath());
}

void Widget::on_pushButton_210_clicked()
{
    // If the file is missing or cannot be decoded, BASS_StreamCreateFile returns 0 and the play
    // call on 0 does nothing, so the press stays silent and shows no message.
    playSound(soundEntry(210).localPath());
}

void Widget::on_pushButton_211_clicked()
{
    playSound(soundEntry(211).localPath());
}

void Widget::on_pushButton_212_clicked()
{
    playSound(soundEntry(212).localPath());
}

void Widget::on_pushButton_213_clicked()
{
    playSound(soundEntry(213).localPath());
}

void Widget::on_pushButton_214_clicked()
{
    playSound(soundEntry(214).localPath());
}

void Widget::on_pushButton_215_clicked()
{
    playSound(soundEntry(215).localPath());
}

void Widget::on_pushButton_216_clicked()
{
    playSound(soundEntry(216).localPath());
}

void Widget::on_pushButton_217_clicked()
{
    playSound(soundEntry(217).localPath());
}

void Widget::on_pushButton_218_clicked()
{
    playSound(soundEntry(218).localPath());
}

void Widget::on_pushButton_219_clicked()
{
    playSound(soundEntry(219).localPath());
}

void Widget::on_pushButton_220_clicked()
{
    playSound(soundEntry(220).localPath());
}

// The press makes its stream the currentChannel, so pause/resume and the single stop button act on
// this sound from now on. Sounds started earlier keep playing out of their reach until stopAll().
void Widget::on_pushButton_301_clicked()
{
    playSound(soundEntry(301).localPath());
}

void Widget::on_pushButton_302_clicked()
{
    playSound(soundEntry(302).localPath());
}

void Widget::on_pushButton_303_clicked()
{
    playSound(soundEntry(303).localPath());
}

void Widget::on_pushButton_304_clicked()
{
    playSound(soundEntry(304).localPath());
}

void Widget::on_pushButton_305_clicked()
{
    playSound(soundEntry(305).localPath());
}

void Widget::on_pushButton_306_clicked()
{
    playSound(soundEntry(306).localPath());
}

void Widget::on_pushButton_307_clicked()
{
    playSound(soundEntry(307).localPath());
}

void Widget::on_pushButton_308_clicked()
{
    playSound(soundEntry(308).localPath());
}

void Widget::on_pushButton_309_clicked()
{
    playSound(soundEntry(309).localPath());
}

void Widget::on_pushButton_310_clicked()
{
    // A sound that plays to its end leaves its handle in channels until the next stopAll(). This
    // is harmless, because stopping an ended stream does nothing.
    playSound(soundEntry(310).localPath());
}

void Widget::on_pushButton_311_clicked()
{
    playSound(soundEntry(311).localPath());
}

void Widget::on_pushButton_312_clicked()
{
    playSound(soundEntry(312).localPath());
}

void Widget::on_pushButton_313_clicked()
{
    playSound(soundEntry(313).localPath());
}

void Widget::on_pushButton_314_clicked()
{
    playSound(soundEntry(314).localPath());
}

void Widget::on_pushButton_315_clicked()
{
    playSound(soundEntry(315).localPath());
}

void Widget::on_pushButton_316_clicked()
{
    playSound(soundEntry(316).localPath());
}

void Widget::on_pushButton_317_clicked()
{
    playSound(soundEntry(317).localPath());
}

void Widget::on_pushButton_318_clicked()
{
    playSound(soundEntry(318).localPath());
}

void Widget::on_pushButton_319_clicked()
{
    playSound(soundEntry(319).localPath());
}

void Widget::on_pushButton_320_clicked()
{
    playSound(soundEntry(320).localPath());
}

// The volume belongs to the whole library, not to a stream, so a new sound starts at the level
// last set with the slider: position 50 gives 0.5, an eighth of the amplitude.
void Widget::on_pushButton_401_clicked()
{
    playSound(soundEntry(401).localPath());
}

void Widget::on_pushButton_402_clicked()
{
    playSound(soundEntry(402).localPath());
}

void Widget::on_pushButton_403_clicked()
{
    playSound(soundEntry(403).localPath());
}

void Widget::on_pushButton_404_clicked()
{
    playSound(soundEntry(404).localPath());
}

void Widget::on_pushButton_405_clicked()
{
    playSound(soundEntry(405).localPath());
}

void Widget::on_pushButton_406_clicked()
{
    playSound(soundEntry(406).localPath());
}

void Widget::on_pushButton_407_clicked()
{
    playSound(soundEntry(407).localPath());
}

void Widget::on_pushButton_408_clicked()
{
    playSound(soundEntry(408).localPath());
}

void Widget::on_pushButton_409_clicked()
{
    playSound(soundEntry(409).localPath());
}

void Widget::on_pushButton_410_clicked()
{
    playSound(soundEntry(410).localPath());
}

void Widget::on_pushButton_411_clicked()
{
    playSound(soundEntry(411).localPath());
}

void Widget::on_pushButton_412_clicked()
{
    playSound(soundEntry(412).localPath());
}

void Widget::on_pushButton_413_clicked()
{
    playSound(soundEntry(413).localPath());
}

void Widget::on_pushButton_414_clicked()
{
    playSound(soundEntry(414).localPath());
}

void Widget::on_pushButton_415_clicked()
{
    playSound(soundEntry(415).localPath());
}

void Widget::on_pushButton_416_clicked()
{
    playSound(soundEntry(416).localPath());
}

void Widget::on_pushButton_417_clicked()
{
    playSound(soundEntry(417).localPath());
}

void Widget::on_pushButton_418_clicked()
{
    playSound(soundEntry(418).localPath());
}

void Widget::on_pushButton_419_clicked()
{
    playSound(soundEntry(419).localPath());
}

// An 81st sound needs more than a slot, its declaration, a button and a catalogue entry.
// onDownloadTick() stops the timer on the tick that finds downloadCount at 79, after starting the
// 80th download, so a further queue entry would not be fetched until that limit and the "/80" text
// change too.
void Widget::on_pushButton_420_clicked()
{
    playSound(soundEntry(420).localPath());
}
