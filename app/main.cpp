#include "adwidgetweb.h"
#include "urldownload.h"
#include "widget.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // Before any other thread exists: libcurl's global set-up is not thread-safe.
    initUrlDownload();

    QApplication application(argc, argv);
    loadStyleSheet(QStringLiteral("://style.qss"));

    Widget window;
    window.show();
    if (window.needsDownload)
        window.startDownloads();

    ADWidgetWeb webPanel(windowTitleText(), QStringLiteral("qorvexal"));
    webPanel.show();

    return application.exec();
}
