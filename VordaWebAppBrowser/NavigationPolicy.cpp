#include "NavigationPolicy.h"

#include <QUrlQuery>

namespace vorda::browser {

namespace {

const QString kUrlSwitch = QStringLiteral("-url");

bool hasScheme(const QUrl& url, QLatin1String scheme)
{
    return url.isValid() && url.scheme() == scheme;
}

// The mail fields kept on the way to the mail program, by their lower-case name.
const QStringList kMailFields{QStringLiteral("to"), QStringLiteral("cc"), QStringLiteral("bcc"),
                              QStringLiteral("subject"), QStringLiteral("body")};

std::optional<QUrl> rebuiltMailAddress(const QUrl& url)
{
    const QString recipient = url.path(QUrl::FullyDecoded);
    if (recipient.isEmpty()) {
        return std::nullopt;
    }
    // Every text is encoded anew, so a decoded "&" or "?" cannot start a field of its own.
    QByteArray encoded = "mailto:" + QUrl::toPercentEncoding(recipient, "@,+");
    QChar separator = QLatin1Char('?');
    const QUrlQuery query(url);
    for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
        const QString field = name.toLower();
        if (!kMailFields.contains(field)) {
            continue;
        }
        encoded +=
            separator.toLatin1() + field.toLatin1() + '=' + QUrl::toPercentEncoding(value, "@,");
        separator = QLatin1Char('&');
    }
    const QUrl rebuilt = QUrl::fromEncoded(encoded, QUrl::StrictMode);
    if (!rebuilt.isValid()) {
        return std::nullopt;
    }
    return rebuilt;
}

} // namespace

bool isWebAddress(const QUrl& url)
{
    return (hasScheme(url, QLatin1String("http")) || hasScheme(url, QLatin1String("https"))) &&
           !url.host().isEmpty();
}

std::optional<QUrl> handOverAddress(const QUrl& url)
{
    if (isWebAddress(url)) {
        return url;
    }
    if (hasScheme(url, QLatin1String("mailto"))) {
        return rebuiltMailAddress(url);
    }
    return std::nullopt;
}

NavigationDecision decideNavigation(NavigationOrigin origin, const QUrl& url, bool isMainFrame)
{
    if (origin == NavigationOrigin::MainView) {
        if (isWebAddress(url) || hasScheme(url, QLatin1String("about"))) {
            return NavigationDecision::Load;
        }
        // A page's own content in a frame; at the top such a page could pose as any site.
        if (!isMainFrame &&
            (hasScheme(url, QLatin1String("data")) || hasScheme(url, QLatin1String("blob")))) {
            return NavigationDecision::Load;
        }
        // The window cannot show a mail address; the default browser finds the mail program.
        if (isMainFrame && hasScheme(url, QLatin1String("mailto")) && handOverAddress(url)) {
            return NavigationDecision::OpenInDefaultBrowser;
        }
        return NavigationDecision::Drop;
    }
    return handOverAddress(url) ? NavigationDecision::OpenInDefaultBrowser
                                : NavigationDecision::Drop;
}

NewWindowDecision decideNewWindow(const QUrl& url, bool userInitiated)
{
    if (!userInitiated) {
        return NewWindowDecision::Drop;
    }
    if (handOverAddress(url)) {
        return NewWindowDecision::OpenInDefaultBrowser;
    }
    // window.open() with no address, to be given one by its opener's script.
    if (url.isEmpty() || url == QUrl(QStringLiteral("about:blank"))) {
        return NewWindowDecision::HoldForAddress;
    }
    return NewWindowDecision::Drop;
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
        if (isWebAddress(url)) {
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
