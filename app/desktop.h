#pragma once

class QWidget;

// What the desktop of this system offers the running board, one file per
// system: on Linux the desktop entry's name and the board on the session bus
// with its global shortcuts (remote/); Windows offers neither.
void joinDesktop(QWidget *board);
