#pragma once

#include <QWidget>

#include <memory>

// A browser view that fills this widget. It is told once which address to
// open and reports nothing back. Each system's engine is in a file of its own,
// browsercontrol_<engine>.cpp. Qt WebEngine draws it with a profile off the
// record: cookies, cache and web storage live in memory only and nothing is
// written to disk.
class BrowserControl : public QWidget
{
    Q_OBJECT

public:
    explicit BrowserControl(QWidget *parent = nullptr);
    ~BrowserControl() override;

    // While silent, nothing the page does opens a dialog box or another window:
    // script dialogs, file choosers and the context menu are suppressed.
    // Downloads, pop-ups, permission and credential requests are refused
    // either way.
    void setSilent(bool silent);

    // Starts loading the address; the page arrives while the event loop runs.
    void navigate(const QString &address);

private:
    struct Engine;
    std::unique_ptr<Engine> engine;
};
