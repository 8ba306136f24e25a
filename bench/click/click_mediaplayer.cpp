// One button that plays a WAV file with QMediaPlayer, for bench_click to
// compare with. Usage: click_mediaplayer FILE.wav
#include <QApplication>
#include <QMediaPlayer>
#include <QPushButton>
#include <QUrl>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2)
        return 2;
    QMediaPlayer player;
    player.setMedia(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
    QPushButton button(QStringLiteral("QMediaPlayer"));
    button.setFixedSize(200, 100);
    QObject::connect(&button, &QPushButton::clicked, &player, [&player] {
        player.stop();
        player.play();
    });
    button.show();
    return app.exec();
}
