// Saves an X window's contents as PNG: screenshot-grab WINDOW_ID OUT.png (for
// scripts/screenshots.sh)
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: screenshot-grab WINDOW_ID OUT.png\n");
        return 2;
    }
    const WId window = QString::fromLatin1(argv[1]).toULongLong(nullptr, 0);
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(window);
    return !shot.isNull() && shot.save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 1;
}
