// A private desktop for Windows programs under Wine: an X server (Xvfb) with a
// window manager (openbox), and one Wine prefix whose services stay up
// between the programs it starts, all from one folder of the Windows build.
// It finds the programs' windows, reads their pixels and clicks with XTest.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <vector>

// Xlib's Display and Window, kept out of the header: its macros break Qt's.
struct _XDisplay;
using Window = unsigned long;

class WineDesktop
{
public:
    WineDesktop() = default;
    ~WineDesktop();
    WineDesktop(const WineDesktop &) = delete;
    WineDesktop &operator=(const WineDesktop &) = delete;

    // Starts the X server and its window manager, boots the prefix and starts
    // `folder`'s prefix_idle.exe in it; false, with `why` set, when any fails.
    bool start(const QString &folder, QString *why);

    // Starts `exe`, a file of the folder, with `arguments` and its working
    // folder there; its output goes to a file of its own.
    bool launch(QProcess &process, const QString &exe, const QStringList &arguments);
    // Asks the program's window to close (as its close box does), waits for
    // the program to end, and kills it when it does not.
    void close(QProcess &process, Window window);

    // The mapped window of the window manager's clients that is
    // `width` × `height`; 0 when none is.
    Window findWindow(int width, int height) const;
    // The window manager's other clients than `window`, mapped or not.
    std::vector<Window> otherWindows(Window window) const;
    // Eight rows of the window's pixels, spread over its height; empty when
    // it cannot be read.
    std::vector<uint32_t> rows(Window window, int width, int height) const;

    void movePointer(int rootX, int rootY);
    // The pointer onto (x, y) of `window`, with the window raised above the others.
    void pointAt(Window window, int x, int y);
    void press();
    void release();
    // Moves `window` to the screen's top left and the manager's other
    // clients to its bottom right, where none covers it.
    void setApart(Window window);

    // Z: and backslashes: a file of this machine as the programs see it.
    static QString windowsPath(const QString &path);

private:
    std::vector<Window> clients() const;
    bool startX(QString *why);

    QString folder_;
    QTemporaryDir dir_;
    QProcess xvfb_;
    QProcess windowManager_;
    QProcess idle_;
    _XDisplay *display_ = nullptr;
    int launches_ = 0;
};
