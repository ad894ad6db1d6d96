#include "VordaIcons.h"

namespace vorda::icons {

namespace {

QIcon themed(const char* name)
{
    // Without a desktop's platform theme Qt looks in no theme at all; hicolor is where every
    // desktop looks last, and where our icons are installed.
    if (QIcon::themeName().isEmpty()) {
        QIcon::setThemeName(QStringLiteral("hicolor"));
    }
    return QIcon::fromTheme(QString::fromLatin1(name),
                            QIcon(QStringLiteral(":/icons/vdclient/%1.svg").arg(name)));
}

} // namespace

QIcon applicationIcon()
{
    return themed(kApplicationIconName);
}

QIcon trayIcon(const QPalette& palette)
{
    const bool darkPanel = palette.color(QPalette::Window).lightness() < 128;
    return themed(darkPanel ? kTrayIconLightName : kTrayIconDarkName);
}

} // namespace vorda::icons
