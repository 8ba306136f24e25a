// The web panel alone, for tst_adwidgetweb_wine to watch from outside:
// adwidgetwebshow TITLE PAGE shows ADWidgetWeb with that title and page name
// and runs until the panel is closed.
#include "adwidgetweb.h"

#include <QApplication>
#include <QStringList>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3)
        return 2;
    ADWidgetWeb panel(arguments[1], arguments[2]);
    panel.show();
    return app.exec();
}
