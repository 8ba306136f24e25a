// These names are fixed: the class ADWidgetWeb, its constructor (title, page
// name, parent) and its members axWidget and gridLayout; axWidget keeps its
// name though it holds a BrowserControl. tst_adwidgetweb checks the window
// (625 x 413, kept on top, "/other/" + page name + ".html"), and
// tst_adwidgetweb_wine the Windows build's under Wine; no test sees the
// members, so mind them by hand.
#pragma once

#include <QWidget>

class BrowserControl;
class QGridLayout;

// The second, always-on-top window: shows the maker's page, opened once.
class ADWidgetWeb : public QWidget
{
    Q_OBJECT

public:
    ADWidgetWeb(const QString &title, const QString &pageName, QWidget *parent = nullptr);

private:
    BrowserControl *axWidget;
    QGridLayout *gridLayout;
};
