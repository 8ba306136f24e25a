#pragma once

#include <QString>
#include <QVector>

class QWidget;

// What can be done to the board from outside its window. Each action is a
// button of the main window and is done by clicking it, so that it takes the
// very path a mouse click or a mnemonic takes: the button's clicked signal
// and whatever listens to it, the exclusive rule of the player included.
struct BoardAction
{
    QString id;          // "play-101" … "play-420", "pause-resume", "stop", "stop-all"
    QString description; // the sound's caption, or what the control does
    QString buttonName;  // object name of the button in app/widget.ui
};

// The 80 sounds in catalogue order, then pause/resume, stop and stop-all.
const QVector<BoardAction> &boardActions();

// The action of sound `number`; null when the catalogue has no such sound.
const BoardAction *soundAction(quint32 number);

// The action named `id`; null for any other id.
const BoardAction *boardAction(const QString &id);

// Clicks the action's button in `board`. False when the board has no such
// button or it is disabled, in which case nothing happens.
bool press(QWidget *board, const BoardAction &action);

// A sound's caption on one line without the "(&X)" of its mnemonic, which
// means nothing outside the window: "小黄人\n笑声" gives "小黄人笑声".
QString plainCaption(const char *caption);
