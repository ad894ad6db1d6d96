// Renders an SVG icon to a square PNG: vorda-render-icon IN.svg SIZE OUT.png
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>

#include <cstdio>

int main(int argc, char** argv)
{
    // Made before argc is checked, because Qt takes its own options, such as -platform, out of
    // argc and argv.
    QGuiApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: vorda-render-icon IN.svg SIZE OUT.png\n");
        return 2;
    }
    const int size = QString::fromLocal8Bit(argv[2]).toInt();
    const QIcon icon(QString::fromLocal8Bit(argv[1]));
    const QImage image = icon.pixmap(QSize(size, size)).toImage();
    // QIcon may return a null or smaller pixmap than asked for, so the size is compared before
    // anything is written.
    if (image.size() != QSize(size, size) || !image.save(QString::fromLocal8Bit(argv[3]), "PNG")) {
        std::fprintf(stderr,
                     "vorda-render-icon: cannot render %s at %d (is the SVG icon plugin "
                     "installed?)\n",
                     argv[1], size);
        return 1;
    }
    return 0;
}
