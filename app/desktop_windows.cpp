#include "desktop.h"

// Windows has no session bus and no shortcuts portal, and finds the window's
// icon in the executable's resources.
void joinDesktop(QWidget *) {}
