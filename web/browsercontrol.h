#pragma once

#include <QWidget>

class QWebEngineProfile;
class QWebEngineView;
class SilentPage;

// A browser view that fills this widget. It is told once which address to
// open and reports nothing back. Its profile is off the record: cookies, cache
// and web storage live in memory only and nothing is written to disk.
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
    QWebEngineProfile *profile;
    SilentPage *page;
    QWebEngineView *view;
};
