// The baseline for the start-up benchmark: the least a program can do to show a page with
// Qt WebEngine. Reports its first finished load on standard output as the browser does.
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    const QUrl url(QString::fromLocal8Bit(argv[1]));
    QApplication app(argc, argv);
    QWebEngineView view;
    QObject::connect(&view, &QWebEngineView::loadFinished, &view, [&view](bool ok) {
        std::printf("VordaWebAppBrowser: loadFinished %s %s\n", ok ? "ok" : "failed",
                    qUtf8Printable(view.url().toString()));
        std::fflush(stdout);
    });
    view.resize(1024, 768);
    view.show();
    view.load(url);
    return QApplication::exec();
}
