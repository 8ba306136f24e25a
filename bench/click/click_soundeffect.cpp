// One button that plays a WAV file with QSoundEffect, for bench_click to
// compare with. Usage: click_soundeffect FILE.wav
#include <QApplication>
#include <QPushButton>
#include <QSoundEffect>
#include <QUrl>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2)
        return 2;
    QSoundEffect effect;
    effect.setSource(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
    QPushButton button(QStringLiteral("QSoundEffect"));
    button.setFixedSize(200, 100);
    QObject::connect(&button, &QPushButton::clicked, &effect, [&effect] { effect.play(); });
    button.show();
    return app.exec();
}
