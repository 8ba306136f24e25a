#include "adwidgetweb.h"

#include "browsercontrol.h"
#include "settings.h"

#include <QGridLayout>
#include <QIcon>

ADWidgetWeb::ADWidgetWeb(const QString &title, const QString &pageName, QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(625, 413);
    setWindowFlags(Qt::WindowStaysOnTopHint);
    setWindowTitle(title);
    // The program's icon, from the executable's resources: on Windows the
    // executable's own icon would stand in for it, on Linux nothing does.
    setWindowIcon(QIcon(QStringLiteral("://1.ico")));

    axWidget = new BrowserControl;
    axWidget->setSilent(true);
    const QString address = settings::pageOrigin() + "/other/" + pageName + ".html";
    axWidget->navigate(address);

    gridLayout = new QGridLayout;
    gridLayout->addWidget(axWidget);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    setLayout(gridLayout);
}
