// The peer of Tambrel's start to first paint under Wine: a bare Qt window of
// the main window's size, started from the same folder with the same DLLs.
#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("startup_window"));
    window.resize(765, 410);
    window.show();
    return application.exec();
}
