#include "NavigationPolicy.h"

namespace vorda::browser {

namespace {

const QString kUrlSwitch = QStringLiteral("-url");

} // namespace

bool isSafeToHandOver(const QUrl& url)
{
    if (!url.isValid()) {
        return false;
    }
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        return !url.host().isEmpty();
    }
    if (scheme == QLatin1String("mailto")) {
        return !url.path().isEmpty();
    }
    return false;
}

bool isShownInView(const QUrl& url)
{
    static const QStringList kSchemes{
        QStringLiteral("http"),  QStringLiteral("https"), QStringLiteral("file"),
        QStringLiteral("about"), QStringLiteral("data"),  QStringLiteral("blob"),
    };
    return url.isValid() && kSchemes.contains(url.scheme());
}

NavigationDecision decideNavigation(NavigationOrigin origin, const QUrl& url, bool isMainFrame)
{
    if (origin == NavigationOrigin::MainView) {
        if (isShownInView(url)) {
            return NavigationDecision::Load;
        }
        // The window cannot show a mail address; the default browser finds the mail program.
        if (isMainFrame && url.scheme() == QLatin1String("mailto") && isSafeToHandOver(url)) {
            return NavigationDecision::OpenInDefaultBrowser;
        }
        return NavigationDecision::Drop;
    }
    return isSafeToHandOver(url) ? NavigationDecision::OpenInDefaultBrowser
                                 : NavigationDecision::Drop;
}

std::optional<QString> urlSetting(const QStringList& arguments)
{
    for (int i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == kUrlSwitch) {
            return arguments[i + 1];
        }
    }
    return std::nullopt;
}

QUrl addressFromSetting(const std::optional<QString>& setting)
{
    if (setting) {
        const QUrl url(*setting, QUrl::StrictMode);
        if (url.isValid() && !url.isRelative()) {
            return url;
        }
    }
    return QUrl(QStringLiteral("about:blank"));
}

std::vector<int> urlSettingPositions(const QStringList& arguments)
{
    std::vector<int> positions;
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == kUrlSwitch) {
            positions.push_back(i);
            if (i + 1 < arguments.size()) {
                positions.push_back(++i);
            }
        }
    }
    return positions;
}

} // namespace vorda::browser
