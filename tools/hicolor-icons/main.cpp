// Writes every square picture of an icon file as a PNG of the desktop's icon
// theme: <folder>/hicolor/<size>x<size>/apps/<name>.png.
//
//   tambrel-hicolor-icons ICON FOLDER NAME
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments();
    QTextStream err(stderr);
    if (args.size() != 4) {
        err << "usage: tambrel-hicolor-icons ICON FOLDER NAME\n";
        return 2;
    }
    QImageReader reader(args.at(1));
    int written = 0;
    do {
        const QImage image = reader.read();
        // In a do-while loop, continue goes to the condition, so a picture that is unreadable or
        // not square is skipped and the next one is still tried.
        if (image.isNull() || image.width() != image.height())
            continue;
        // Both %1 take the width, so a 48-pixel picture goes to hicolor/48x48/apps. A second
        // picture of the same size replaces the first.
        const QString size = QStringLiteral("%1x%1").arg(image.width());
        const QString folder =
            args.at(2) + QStringLiteral("/hicolor/") + size + QStringLiteral("/apps");
        if (!QDir().mkpath(folder) ||
            !image.save(folder + QLatin1Char('/') + args.at(3) + QStringLiteral(".png"))) {
            err << "cannot write the " << size << " icon under " << args.at(2) << "\n";
            return 1;
        }
        ++written;
    } while (reader.jumpToNextImage());
    // An unreadable icon file ends up here too, its reads having given null images.
    if (written == 0) {
        err << "no square picture in " << args.at(1) << ": " << reader.errorString() << "\n";
        return 1;
    }
    return 0;
}
