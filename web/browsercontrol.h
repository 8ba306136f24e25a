#pragma once

#include <QWidget>

#include <memory>

// A browser view that fills this widget. It is told once which address to
// open and reports nothing back. Each system's engine is in files of its own,
// browsercontrol_<engine>*.cpp. Qt WebEngine draws it with a profile off the
// record: cookies, cache and web storage live in memory only and nothing is
// written to disk. On Windows it is the system's WebBrowser control, in a
// container of our own, which keeps what the system's browser keeps.
class BrowserControl : public QWidget
{
    Q_OBJECT

public:
    explicit BrowserControl(QWidget *parent = nullptr);
    ~BrowserControl() override;

    // While silent, nothing the page does opens a dialog box or another window:
    // script dialogs, script errors and the context menu are suppressed, and
    // links that would start another program are not followed; Qt WebEngine
    // also gives file choosers nothing, and the WebBrowser control's own
    // Silent switch keeps its other boxes shut. Downloads and pop-ups are
    // refused either way, and with Qt WebEngine permission and credential
    // requests too.
    void setSilent(bool silent);

    // Starts loading the address (on Windows once the widget is first shown,
    // when the control has a window); the page arrives while the event loop
    // runs.
    void navigate(const QString &address);

private:
    struct Engine;
    std::unique_ptr<Engine> engine;
};
