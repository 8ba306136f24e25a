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
