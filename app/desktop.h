#pragma once

class QWidget;

// What the desktop of this system offers the running board, one file per
// system: on Linux the board on the session bus with its global shortcuts
// (remote/); Windows has neither.
void joinDesktop(QWidget *board);
