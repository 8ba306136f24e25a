#pragma once

// The program's whole run: the application object, the main window, the
// first-run download, the web panel and the event loop. Returns the event
// loop's result.
int runTambrel(int &argc, char **argv);
