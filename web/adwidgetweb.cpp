#include "adwidgetweb.h"

#include "browsercontrol.h"
#include "settings.h"

#include <QGridLayout>

ADWidgetWeb::ADWidgetWeb(const QString &title, const QString &pageName, QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(625, 413);
    setWindowFlags(Qt::WindowStaysOnTopHint);
    setWindowTitle(title);

    axWidget = new BrowserControl;
    axWidget->setSilent(true);
    const QString address = Settings::pageOrigin() + "/other/" + pageName + ".html";
    axWidget->navigate(address);

    gridLayout = new QGridLayout;
    gridLayout->addWidget(axWidget);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    setLayout(gridLayout);
}
